// Reading a route table: expat does the XML, this file checks elements and attributes against
// the table's format (docs/route_table.md) and builds the immutable RouteTable.
#include "wire/route_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <strings.h>
#include <system_error>

#include "parse_int.h"
#include "wire/xml_parser.h"

namespace osptk {

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
    // Sorted once here, so a match is the first route whose conditions hold.
    std::stable_sort(routes_.begin(), routes_.end(), [](const Route &a, const Route &b) {
        // Only the length of the prefix counts: routes for "1", "" and "1425" end up as "1425",
        // "1", "", so the one that takes every number is tried last. The sort must stay stable,
        // since match() stops at the first hit and document order has to settle ties.
        return a.called.size() > b.called.size();
    });
}

const Route *RouteTable::match(std::string_view called, std::string_view source_device,
                               std::string_view calling) const noexcept {
    for (const Route &r : routes_) {
        // A condition left out of the table accepts anything, while one set to "" accepts only a
        // request whose text is empty or not given. A route with the longest prefix but another
        // source device is passed over, and a shorter prefix can still answer.
        if (called.starts_with(r.called) &&
            (!r.source_device || *r.source_device == source_device) &&
            (!r.calling || *r.calling == calling)) {
            // The pointer leads into routes_, so it holds only as long as the table does.
            return &r;
        }
    }
    return nullptr;
}

namespace {

// An absent text and an empty one look the same to match(). The view borrows the string inside the
// argument, so the request must outlive it.
std::string_view view_of(const Text &text) {
    return text ? std::string_view(*text) : std::string_view();
}

} // namespace

// The result points into the table, both the route and the span, so the caller keeps the table
// alive while it uses the answer. No match is not an error: it gives a null route with error 0.
RouteTable::Answer RouteTable::answer(const Request &r) const noexcept {
    const Route *route = match(view_of(r.called), view_of(r.source_device), view_of(r.calling));
    if (route == nullptr) {
        return {nullptr, 0, {}};
    }
    if (route->error != 0) {
        return {route, route->error, {}};
    }
    // With five destinations and three asked for, the first three are returned in document order;
    // with none asked for, the span is empty and the error still 0.
    const size_t count = std::min<size_t>(route->destinations.size(), r.numdest_asked);
    return {route, 0, std::span<const RouteDestination>(route->destinations).first(count)};
}

namespace {

// The lengths are compared first because a view need not end in a NUL, and so that a mere
// beginning does not count: "SIP" equals "sip", but "si" does not.
bool same_word(std::string_view a, const char *b) {
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

template <class T> bool parse_decimal(std::string_view text, T *out) {
    return zelkor::parse_int(text, out);
}

// Error numbers: positive, decimal digits only.
bool parse_error_number(std::string_view text, int *out) {
    int n = 0;
    // The test of the first character turns down a sign or a space before the number is parsed.
    // "0" parses but is refused, because 0 in a route or a destination means that no error was
    // asked for.
    if (text.empty() || text.front() < '0' || text.front() > '9' || !parse_decimal(text, &n) ||
        n <= 0) {
        return false;
    }
    *out = n;
    return true;
}

// Unlike an error number, 0 is accepted here. The test of the first character stops "-1" before it
// reaches an unsigned value.
bool parse_unsigned(std::string_view text, unsigned *out) {
    return !text.empty() && text.front() >= '0' && text.front() <= '9' && parse_decimal(text, out);
}

// Words are tried before numbers and in any letter case, so "H323" gives OSPC_PROTNAME_Q931. *out
// is written only on success, so a refused text leaves the record's default in place.
bool parse_protocol(std::string_view text, OSPE_PROTOCOL_NAME *out) {
    struct Word {
        const char *word;
        OSPE_PROTOCOL_NAME protocol;
    };
    static constexpr Word kWords[] = {
        {"sip", OSPC_PROTNAME_SIP},         {"h323", OSPC_PROTNAME_Q931},
        {"iax", OSPC_PROTNAME_IAX},         {"skype", OSPC_PROTNAME_SKYPE},
        {"unknown", OSPC_PROTNAME_UNKNOWN}, {"undefined", OSPC_PROTNAME_UNDEFINED},
    };
    for (const Word &w : kWords) {
        if (same_word(text, w.word)) {
            *out = w.protocol;
            return true;
        }
    }
    // Any other protocol number passes through for the module to judge.
    int n = 0;
    if (!parse_decimal(text, &n)) {
        return false;
    }
    *out = static_cast<OSPE_PROTOCOL_NAME>(n);
    return true;
}

// The return value says whether the text was understood, and the truth itself goes to *out. An
// empty text matches no word and is refused.
bool parse_truth(std::string_view text, bool *out) {
    for (const char *word : {"yes", "true", "1"}) {
        if (same_word(text, word)) {
            *out = true;
            return true;
        }
    }
    for (const char *word : {"no", "false", "0"}) {
        if (same_word(text, word)) {
            *out = false;
            return true;
        }
    }
    return false;
}

// Three answers are possible here, so the words differ from those of parse_truth(): "true" and "1"
// are bad values for this attribute.
bool parse_osp_enabled(std::string_view text, OSPE_DEST_OSPENABLED *out) {
    struct Word {
        const char *word;
        OSPE_DEST_OSPENABLED value;
    };
    static constexpr Word kWords[] = {
        {"yes", OSPC_DOSP_TRUE}, {"no", OSPC_DOSP_FALSE}, {"unknown", OSPC_DOSP_UNKNOWN}};
    for (const Word &w : kWords) {
        if (same_word(text, w.word)) {
            *out = w.value;
            return true;
        }
    }
    return false;
}

// One attribute an element may carry: false from set means the value is bad.
template <class Record> struct Attribute {
    const char *name;
    // A plain function pointer: the lambdas in the tables capture nothing and so convert to it,
    // which means a setter can reach only the record it is handed.
    bool (*set)(Record &, std::string_view);
    // Checked by check_attributes() once the whole element has been read, as an absent attribute
    // never gets its setter called.
    bool required = false;
};

// clang-format off
const Attribute<Route> kRouteAttributes[] = {
    {"called", [](Route &r, std::string_view v) { r.called = v; return true; }},
    {"source-device", [](Route &r, std::string_view v) { r.source_device = v; return true; }},
    {"calling", [](Route &r, std::string_view v) { r.calling = v; return true; }},
    {"error", [](Route &r, std::string_view v) { return parse_error_number(v, &r.error); }},
    {"report-error",
     [](Route &r, std::string_view v) { return parse_error_number(v, &r.report_error); }},
};

// The slot is a template argument because a setter cannot capture it; each instantiation is an
// ordinary function that fits Attribute::set.
template <size_t Kind> bool set_operator_name(RouteDestination &d, std::string_view v) {
    d.operator_names[Kind] = v;
    return true;
}

using Dest = RouteDestination;
// Only the address is required, and it may not be empty. What is left out keeps the default of
// Destination, such as SIP for the protocol. calling="" stores an empty number, which differs from
// leaving the attribute out and so keeping the request's number.
const Attribute<Dest> kDestinationAttributes[] = {
    {"address", [](Dest &d, std::string_view v) { d.address = v; return !v.empty(); }, true},
    {"protocol", [](Dest &d, std::string_view v) { return parse_protocol(v, &d.protocol); }},
    {"calling", [](Dest &d, std::string_view v) { d.calling = v; return true; }},
    {"called", [](Dest &d, std::string_view v) { d.called = v; return true; }},
    {"time-limit", [](Dest &d, std::string_view v) { return parse_unsigned(v, &d.time_limit); }},
    {"network-id", [](Dest &d, std::string_view v) { d.network_id = v; return true; }},
    {"cnam", [](Dest &d, std::string_view v) { d.cnam = v; return true; }},
    {"rn", [](Dest &d, std::string_view v) { d.rn = v; return true; }},
    {"cic", [](Dest &d, std::string_view v) { d.cic = v; return true; }},
    {"npdi", [](Dest &d, std::string_view v) { return parse_truth(v, &d.npdi); }},
    {"spid", set_operator_name<OSPC_OPNAME_SPID>},
    {"altspid", set_operator_name<OSPC_OPNAME_ALTSPID>},
    {"ocn", set_operator_name<OSPC_OPNAME_OCN>},
    {"spn", set_operator_name<OSPC_OPNAME_SPN>},
    {"altspn", set_operator_name<OSPC_OPNAME_ALTSPN>},
    {"mcc", set_operator_name<OSPC_OPNAME_MCC>},
    {"mnc", set_operator_name<OSPC_OPNAME_MNC>},
    {"osp-enabled",
     [](Dest &d, std::string_view v) { return parse_osp_enabled(v, &d.osp_enabled); }},
    {"device", [](Dest &d, std::string_view v) { d.device = v; return true; }},
    {"error", [](Dest &d, std::string_view v) { return parse_error_number(v, &d.faults.error); }},
    {"protocol-error",
     [](Dest &d, std::string_view v) { return parse_error_number(v, &d.faults.protocol_error); }},
    {"osp-enabled-error",
     [](Dest &d, std::string_view v) { return parse_error_number(v, &d.faults.osp_enabled_error); }},
    {"query-error",
     [](Dest &d, std::string_view v) { return parse_error_number(v, &d.faults.query_error); }},
};
// clang-format on

// Where the parse stands: the element open at the moment.
enum class Level { Document, Routes, Route, Destination };

// Follows the nesting with level_ alone: an accepted start goes one level down and an end goes one
// level up, while routes_ grows at its back. The element being filled is therefore the last route,
// or the last destination of that route.
class Loader final : public xml::Handler {
  public:
    // Must be called before parsing starts, since fail() goes through this pointer. The parser's
    // constructor takes the handler, so the loader has to exist first.
    void attach(xml::Parser *parser) { parser_ = parser; }

    void start(std::string_view name, const char **attributes) override {
        // Unknown names are refused before the level is looked at, so the message at the end of
        // this method speaks only of known elements in the wrong place.
        if (name != "routes" && name != "route" && name != "destination") {
            fail("unknown element <" + std::string(name) + ">");
            return;
        }
        switch (level_) {
        case Level::Document:
            if (name != "routes") {
                fail("the root element must be <routes>, not <" + std::string(name) + ">");
                return;
            }
            // The root takes no attributes. With an empty list of known ones, the first attribute
            // found is reported as unknown before the null record could be used.
            check_attributes<Route>(name, attributes, {}, nullptr);
            level_ = Level::Routes;
            return;
        case Level::Routes:
            if (name != "route") {
                break;
            }
            // Added before its attributes are checked, because the setters write straight into the
            // stored route.
            routes_.emplace_back();
            check_attributes<Route>(name, attributes, kRouteAttributes, &routes_.back());
            level_ = Level::Route;
            return;
        case Level::Route:
            if (name != "destination") {
                break;
            }
            // The attributes of a route are all read when its start tag is handled, so its error
            // is already known when the first child arrives.
            if (routes_.back().error != 0) {
                fail("a <route> with an error has no <destination>");
                return;
            }
            routes_.back().destinations.emplace_back();
            check_attributes<Dest>(name, attributes, kDestinationAttributes,
                                   &routes_.back().destinations.back());
            level_ = Level::Destination;
            return;
        case Level::Destination:
            break;
        }
        fail("<" + std::string(name) + "> is not allowed inside <" + std::string(open_name()) +
             ">");
    }

    // No name is needed: XML requires end tags to match their start tags, so the level tells which
    // element closes.
    void end() override {
        switch (level_) {
        case Level::Destination:
            level_ = Level::Route;
            break;
        case Level::Route:
            level_ = Level::Routes;
            break;
        case Level::Routes:
        case Level::Document:
            level_ = Level::Document;
            break;
        }
    }

    void text(std::string_view t) override {
        // Line breaks and indentation between elements also arrive as text and must pass.
        if (t.find_first_not_of(" \t\r\n") != std::string_view::npos) {
            fail("text is not allowed here");
        }
    }

    // Moves the routes out, so it is meant to be called once, after the last chunk has been
    // parsed.
    std::vector<Route> take_routes() { return std::move(routes_); }

  private:
    void fail(std::string reason) { parser_->fail(std::move(reason)); }

    std::string_view open_name() const {
        switch (level_) {
        case Level::Routes:
            return "routes";
        case Level::Route:
            return "route";
        case Level::Destination:
            return "destination";
        case Level::Document:
            break;
        }
        return "";
    }

    // The attributes come as expat lays them out: name, value, name, value, then a null pointer.
    // Names are compared exactly, case included. The first problem is reported and ends the check.
    template <class Record>
    void check_attributes(std::string_view element, const char **attributes,
                          std::span<const Attribute<Record>> known, Record *record) {
        // One flag for each entry of known, at the same index, so the second loop can find the
        // required ones that never came.
        std::vector<bool> seen(known.size(), false);
        for (const char **a = attributes; a[0] != nullptr; a += 2) {
            std::string_view name = a[0];
            std::string_view value = a[1];
            auto it = std::find_if(known.begin(), known.end(),
                                   [&](const Attribute<Record> &k) { return name == k.name; });
            if (it == known.end()) {
                fail("unknown attribute '" + std::string(name) + "' on <" + std::string(element) +
                     ">");
                return;
            }
            seen[static_cast<size_t>(it - known.begin())] = true;
            if (!it->set(*record, value)) {
                fail("bad value '" + std::string(value) + "' for '" + std::string(name) + "' on <" +
                     std::string(element) + ">");
                return;
            }
        }
        for (size_t i = 0; i < known.size(); ++i) {
            if (known[i].required && !seen[i]) {
                fail("missing attribute '" + std::string(known[i].name) + "' on <" +
                     std::string(element) + ">");
                return;
            }
        }
    }

    // Not owned; it points at the parser that parse_file() keeps beside the loader.
    xml::Parser *parser_ = nullptr;
    Level level_ = Level::Document;
    std::vector<Route> routes_;
};

// Lets a unique_ptr close the file on each way out of parse_file().
struct FileClose {
    void operator()(FILE *file) const noexcept { fclose(file); }
};

std::string error_text(int error) {
    return std::generic_category().message(error);
}

// The file a file: URL names, or nullopt with *why set.
std::optional<std::string> path_of(const std::string &url, std::string *why) {
    // The caller must pass a URL that begins with "file:", as the prefix is cut off by length.
    std::string_view rest = std::string_view(url).substr(5); // after "file:"
    if (rest.starts_with("//")) {
        size_t slash = rest.find('/', 2);
        std::string_view host =
            rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
        if (!host.empty() && !same_word(host, "localhost")) {
            *why = url + ": route tables on another host ('" + std::string(host) +
                   "') are not supported";
            return std::nullopt;
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (rest.empty()) {
        *why = url + ": no route table named";
        return std::nullopt;
    }
    if (rest.front() == '/') {
        return std::string(rest);
    }
    const char *dir = getenv("QORIX_CONF_DIR");
    // A variable set to "" counts as not set. Otherwise "file:r.xml" would turn into "/r.xml"
    // below, or call back() on an empty string.
    if (dir == nullptr || *dir == '\0') {
        return std::string(rest);
    }
    std::string path = dir;
    if (path.back() != '/') {
        path += '/';
    }
    path += rest;
    return path;
}

std::shared_ptr<const RouteTable> parse_file(const std::string &path, std::string *why) {
    std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "rb"));
    if (!file) {
        // Kept at once, because building the message may change errno.
        int error = errno;
        *why = path + ": cannot open: " + error_text(error);
        return nullptr;
    }
    Loader loader;
    xml::Parser parser(loader, nullptr);
    loader.attach(&parser);
    constexpr size_t kChunk = 64 * 1024;
    for (;;) {
        void *buffer = parser.buffer(kChunk);
        size_t got = fread(buffer, 1, kChunk, file.get());
        // Has to come before the test for a short read: a failed read is short too, and would
        // otherwise pass for the end of the file.
        if (ferror(file.get())) {
            int error = errno;
            *why = path + ": cannot read: " + error_text(error);
            return nullptr;
        }
        // A file of exactly 128 KiB fills two chunks, and a third read of 0 bytes then tells the
        // parser that the text is complete.
        bool last = got < kChunk;
        if (!parser.parse_buffer(got, last)) {
            *why = path + ":" + std::to_string(parser.line()) + ": " + parser.reason();
            return nullptr;
        }
        if (last) {
            break;
        }
    }
    return std::make_shared<const RouteTable>(loader.take_routes());
}

} // namespace

std::shared_ptr<const RouteTable> load_route_table(const std::string &url, std::string *path,
                                                   std::string *why) {
    std::optional<std::string> resolved = path_of(url, why);
    if (!resolved) {
        return nullptr;
    }
    std::shared_ptr<const RouteTable> table = parse_file(*resolved, why);
    // *path is written only when a table was built; on failure the caller's string stays as it
    // was.
    if (table) {
        *path = std::move(*resolved);
    }
    return table;
}

} // namespace osptk
