#include "wire/wire_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <numeric>
#include <pugixml.hpp>

#include "log_escape.h"

namespace osptk::wire {

namespace {

constexpr std::string_view kXmlPrefix = "xml";
constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsPrefix = "xmlns";
constexpr std::string_view kXmlnsUri = "http://www.w3.org/2000/xmlns/";

// The words of the refusals of a document that is not well-formed XML, as expat says them.
constexpr const char *kInvalidToken = "not well-formed (invalid token)";
constexpr const char *kUnclosedToken = "unclosed token";
constexpr const char *kPartialCharacter = "partial character";
constexpr const char *kNoElement = "no element found";
constexpr const char *kMismatchedTag = "mismatched tag";
constexpr const char *kSyntaxError = "syntax error";
constexpr const char *kJunkAfter = "junk after document element";
constexpr const char *kUndefinedEntity = "undefined entity";
constexpr const char *kBadCharacterReference = "reference to invalid character number";
constexpr const char *kDuplicateAttribute = "duplicate attribute";
constexpr const char *kMisplacedDeclaration = "XML or text declaration not at start of entity";
constexpr const char *kBadDeclaration = "XML declaration not well-formed";
// Ours: no OSP name is other than ASCII, and the classes of letters a name may hold beyond it
// are not worth a table here.
constexpr const char *kNotAscii = "a name that is not ASCII";

// A name's slot in the tables below: its length and three of its letters, enough to spread the
// few hundred names of the messages (the table probes on from there).
size_t name_slot(std::string_view name, size_t mask) {
    if (name.empty()) {
        return 0;
    }
    const auto at = [&](size_t i) {
        return static_cast<size_t>(static_cast<unsigned char>(name[i]));
    };
    return (name.size() * 131 + at(0) * 31 + at(name.size() / 2) * 7 + at(name.size() - 1)) & mask;
}

// The entry of a local name in the standard's names (extension false) or ours: every element and
// attribute of every message comes here, so an open-addressed table, looked up without a copy.
template <class T, size_t N>
T lookup_local(const Name (&names)[N], bool extension, std::string_view local) {
    static constexpr size_t kSlots = 4 * std::bit_ceil(N);
    struct Table {
        std::array<uint16_t, kSlots> slot{}; // 1 + the index in names; 0: empty
    };
    static const auto tables = [&] {
        std::array<Table, 2> t{};
        for (size_t i = 0; i < N; ++i) {
            Table &table = t[names[i].extension ? 1 : 0];
            size_t at = name_slot(names[i].local, kSlots - 1);
            while (table.slot[at] != 0) {
                at = (at + 1) & (kSlots - 1);
            }
            table.slot[at] = static_cast<uint16_t>(i + 1);
        }
        return t;
    }();
    const Table &table = tables[extension ? 1 : 0];
    for (size_t at = name_slot(local, kSlots - 1); table.slot[at] != 0;
         at = (at + 1) & (kSlots - 1)) {
        const size_t i = table.slot[at] - 1u;
        if (names[i].local == local) {
            return static_cast<T>(i);
        }
    }
    return T::Unknown;
}

// The prefix an attribute declares ("" for the default namespace); false when it declares none.
bool declared_prefix(std::string_view attribute, std::string_view *prefix) {
    if (!attribute.starts_with(kXmlnsPrefix)) {
        return false;
    }
    attribute.remove_prefix(kXmlnsPrefix.size());
    if (attribute.empty()) {
        *prefix = attribute;
        return true;
    }
    if (attribute.front() != ':') {
        return false;
    }
    *prefix = attribute.substr(1);
    return true;
}

// Two names in the order of their bytes, as memcmp has it (negative, 0, positive): the sort of an
// element's attribute names and the tree of prefixes need only some strict order.
int bytes_order(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    const int c = common == 0 ? 0 : memcmp(a.data(), b.data(), common);
    return c != 0 ? c : a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

struct ByBytes {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return bytes_order(a, b) < 0;
    }
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool all_space(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_space);
}

bool is_xml_char(uint32_t c) {
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
           (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

// The offset of the first byte that is not part of an XML character in UTF-8, or npos; *beyond
// when a byte past ASCII was met (or the look stopped early).
size_t bad_character(std::string_view body, bool *partial, bool *beyond) {
    *beyond = true;
    const auto *p = reinterpret_cast<const unsigned char *>(body.data());
    const size_t size = body.size();
    bool seen_beyond = false;
    for (size_t at = 0; at < size;) {
        // Eight bytes at a time while none is past ASCII or below a blank.
        while (at + 8 <= size) {
            uint64_t w;
            memcpy(&w, p + at, sizeof w);
            constexpr uint64_t kHigh = 0x8080808080808080ULL;
            if (((w | (w - 0x2020202020202020ULL)) & kHigh) != 0) {
                break;
            }
            at += 8;
        }
        if (at >= size) {
            break;
        }
        const unsigned char c = p[at];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return at;
            }
            ++at;
            continue;
        }
        seen_beyond = true;
        bool whole = false;
        const size_t n = zelkor::detail::utf8_run(p + at, size - at, &whole);
        if (!whole) {
            *partial = c >= 0xc2 && at + n == size;
            return at;
        }
        if (n == 3 && c == 0xef && p[at + 1] == 0xbf && p[at + 2] >= 0xbe) {
            return at; // U+FFFE and U+FFFF
        }
        at += n;
    }
    *beyond = seen_beyond;
    return std::string_view::npos;
}

void append_utf8(std::string *out, uint32_t c) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xc0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xe0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out->push_back(static_cast<char>(0xf0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

bool ascii(std::string_view name) {
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The reference at the start of text (after its '&'), appended to out; its length up to and
// with its ';', or 0 with *why.
size_t reference(std::string_view text, std::string *out, const char **why) {
    const size_t end = text.find(';');
    if (end == std::string_view::npos || end == 0) {
        *why = kInvalidToken;
        return 0;
    }
    const std::string_view ref = text.substr(0, end);
    if (ref.front() == '#') {
        const bool hex = ref.size() > 1 && ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty()) {
            *why = kInvalidToken;
            return 0;
        }
        uint32_t c = 0;
        for (char d : digits) {
            uint32_t v;
            if (d >= '0' && d <= '9') {
                v = static_cast<uint32_t>(d - '0');
            } else if (hex && d >= 'a' && d <= 'f') {
                v = static_cast<uint32_t>(d - 'a' + 10);
            } else if (hex && d >= 'A' && d <= 'F') {
                v = static_cast<uint32_t>(d - 'A' + 10);
            } else {
                *why = kInvalidToken;
                return 0;
            }
            c = c * (hex ? 16 : 10) + v;
            if (c > 0x10ffff) {
                c = 0x110000; // stays out of range, whatever follows
            }
        }
        if (!is_xml_char(c)) {
            *why = kBadCharacterReference;
            return 0;
        }
        append_utf8(out, c);
        return end + 1;
    }
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (auto [name, c] : kPredefined) {
        if (ref == name) {
            out->push_back(c);
            return end + 1;
        }
    }
    const auto *p = reinterpret_cast<const unsigned char *>(ref.data());
    bool is_name = is_name_start(p[0]);
    for (size_t i = 1; i < ref.size() && is_name; ++i) {
        is_name = is_name_char(p[i]);
    }
    *why = is_name ? kUndefinedEntity : kInvalidToken;
    return 0;
}

enum class Piece { Text, CData, Value };

// What needs more than a copy in a piece: references, line ends, and in a value white space.
bool plain(std::string_view raw, Piece kind) {
    // Bit 1: to be decoded in any piece; bit 2: in a value only.
    static constexpr auto kToDecode = [] {
        std::array<unsigned char, 256> t{};
        for (unsigned char c : {'&', '\r', '<', ']'}) {
            t[c] = 1;
        }
        t['\t'] = 2;
        t['\n'] = 2;
        return t;
    }();
    const unsigned char mask = kind == Piece::Value ? 3 : 1;
    for (char c : raw) {
        if ((kToDecode[static_cast<unsigned char>(c)] & mask) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// The pugixml tree of a body turned into the document's nodes, in document order, with every
// check expat made while reading: the first refusal in the document is the one kept.
struct TreeWalk {
    enum class Space { None, Ours, Other };
    static constexpr uint32_t kNoBinding = UINT32_MAX;
    struct Binding {
        std::string_view prefix, uri;
        uint32_t shadows = kNoBinding; // the binding of the same prefix it hides, while indexed
    };
    // The innermost binding of each prefix, once there are more than a few bindings: a tree,
    // not a hash, so that no choice of prefixes makes a look-up cost more than its log.
    using Innermost = std::map<std::string_view, uint32_t, ByBytes>;
    // Up to these, bindings are looked through and attributes compared pairwise: a message
    // has one binding and a few attributes an element.
    static constexpr size_t kFewBindings = 8;
    static constexpr size_t kFewAttributes = 16;
    struct Open {
        int node;
        size_t bindings; // how many were bound before it
    };
    struct Raw {
        std::string_view name, value;
    };

    Document &doc;
    const char *base;
    size_t size;
    size_t error_at = std::string_view::npos;
    std::string reason;
    std::vector<Binding> &bindings;
    std::vector<Open> &open;
    std::vector<Raw> &raw;
    std::vector<uint32_t> &order; // of raw, by name
    Innermost &innermost;
    bool indexed = false;           // the bindings are in innermost
    bool plain_texts = false;       // no '&', CR or "]]>" anywhere in the body
    bool beyond_ascii = true;       // a byte past ASCII somewhere in the body: names to look at
    std::string_view original = {}; // the body as it came, before pugixml wrote into its copy

    size_t offset_of(const char *p) const { return static_cast<size_t>(p - base); }
    // Keeps the refusal found first in the document.
    void fail(size_t at, std::string why) {
        if (at < error_at) {
            error_at = at;
            reason = std::move(why);
        }
    }

    // A piece of text or a value as the document means it, appended to decoded_ when it is not
    // the piece itself or when always; false when it is refused.
    bool decode(std::string_view piece, Piece kind, bool always, std::string_view *out) {
        // In a body without '&', CR or "]]>" a text needs no more than a look for '<'.
        const bool is_plain = kind != Piece::Value && plain_texts
                                  ? memchr(piece.data(), '<', piece.size()) == nullptr
                                  : plain(piece, kind);
        if (is_plain) {
            if (!always) {
                *out = piece;
                return true;
            }
            const size_t start = doc.decoded_.size();
            doc.decoded_.append(piece);
            *out = std::string_view(doc.decoded_).substr(start);
            return true;
        }
        std::string &d = doc.decoded_;
        const size_t start = d.size();
        for (size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == '\r') {
                d.push_back(kind == Piece::Value ? ' ' : '\n');
                if (i + 1 < piece.size() && piece[i + 1] == '\n') {
                    ++i;
                }
            } else if (kind == Piece::CData) {
                d.push_back(c);
            } else if (c == '&') {
                const char *why = nullptr;
                const size_t n = reference(piece.substr(i + 1), &d, &why);
                if (n == 0) {
                    fail(offset_of(piece.data() + i), why);
                    return false;
                }
                i += n;
            } else if (c == '<' ||
                       (kind == Piece::Text && c == ']' && piece.substr(i).starts_with("]]>"))) {
                fail(offset_of(piece.data() + i), kInvalidToken);
                return false;
            } else if (kind == Piece::Value && (c == '\t' || c == '\n')) {
                d.push_back(' ');
            } else {
                d.push_back(c);
            }
        }
        *out = std::string_view(d).substr(start);
        return true;
    }

    // A piece of the open element's text. Its text is the body's own or a decoded run while it
    // is one piece; once a child came between its pieces it goes on in a string of its own.
    void text(pugi::xml_node t, Piece kind) {
        Node &n = doc.nodes_[static_cast<size_t>(open.back().node)];
        std::string_view piece;
        if (!decode(t.value(), kind, false, &piece)) {
            return;
        }
        if (!n.has_text) {
            n.text = piece;
            n.has_text = true;
            return;
        }
        if (n.spill == 0) {
            doc.spill_.emplace_back(n.text);
            n.spill = static_cast<uint32_t>(doc.spill_.size());
        }
        doc.spill_[n.spill - 1].append(piece);
    }

    template <class T, size_t N>
    static T lookup(const Name (&names)[N], Space space, std::string_view local) {
        return space == Space::Other ? T::Unknown
                                     : lookup_local<T>(names, space == Space::Ours, local);
    }

    bool bind(size_t at, std::string_view prefix, std::string_view uri) {
        if (prefix == kXmlnsPrefix || uri == kXmlnsUri) {
            fail(at, "the prefix xmlns and its namespace are reserved");
            return false;
        }
        if ((prefix == kXmlPrefix) != (uri == kXmlUri)) {
            fail(at, "the prefix xml and its namespace are reserved to each other");
            return false;
        }
        if (!prefix.empty() && uri.empty()) {
            fail(at, "the prefix '" + std::string(prefix) + "' undeclared");
            return false;
        }
        if (!indexed && bindings.size() >= kFewBindings) {
            // Past a few, every name would look through them all: an element of thousands of
            // declarations and thousands of names after it would cost their product.
            indexed = true;
            for (size_t i = 0; i < bindings.size(); ++i) {
                index_binding(i);
            }
        }
        bindings.push_back({prefix, uri});
        if (indexed) {
            index_binding(bindings.size() - 1);
        }
        return true;
    }

    void index_binding(size_t i) {
        Binding &b = bindings[i];
        const auto [it, fresh] = innermost.try_emplace(b.prefix, static_cast<uint32_t>(i));
        b.shadows = fresh ? kNoBinding : it->second;
        it->second = static_cast<uint32_t>(i);
    }

    // The bindings past keep undone in innermost, innermost first, so that each prefix comes
    // back to the binding it hid.
    [[gnu::noinline]] void unindex_to(size_t keep) {
        for (size_t i = bindings.size(); i-- > keep;) {
            const Binding &b = bindings[i];
            if (b.shadows == kNoBinding) {
                innermost.erase(b.prefix);
            } else {
                innermost.find(b.prefix)->second = b.shadows;
            }
        }
    }

    // The innermost binding's namespace of a prefix, once indexed; false when it is unbound.
    [[gnu::noinline]] bool indexed_uri(std::string_view prefix, std::string_view *uri) const {
        const auto it = innermost.find(prefix);
        if (it == innermost.end()) {
            return false;
        }
        *uri = bindings[it->second].uri;
        return true;
    }

    // The first attribute, in document order, whose name an earlier one of the element has, or
    // npos: of more than a few, by a sort of their names rather than pairwise. The refusal names
    // the same attribute either way.
    [[gnu::noinline]] size_t sorted_repeat() {
        order.resize(raw.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            const int c = bytes_order(raw[a].name, raw[b].name);
            return c != 0 ? c < 0 : a < b;
        });
        // Of each run of one name, in document order, every one after the first repeats it.
        size_t first = std::string_view::npos;
        for (size_t k = 1; k < order.size(); ++k) {
            if (bytes_order(raw[order[k]].name, raw[order[k - 1]].name) == 0) {
                first = std::min<size_t>(first, order[k]);
            }
        }
        return first;
    }

    // The namespace of a qualified name and its local part; false when its prefix is unbound.
    bool resolve(size_t at, std::string_view qname, bool is_attribute, Space *space,
                 std::string_view *local) {
        const size_t colon = qname.find(':');
        std::string_view prefix;
        *local = qname;
        if (colon != std::string_view::npos) {
            prefix = qname.substr(0, colon);
            *local = qname.substr(colon + 1);
            if (prefix.empty() || local->empty() || local->find(':') != std::string_view::npos) {
                fail(at, "the name '" + std::string(qname) + "' is not a qualified name");
                return false;
            }
        } else if (is_attribute) {
            *space = Space::None; // an attribute without a prefix is in no namespace
            return true;
        }
        std::string_view uri;
        bool bound = prefix.empty(); // no default namespace: none
        if (indexed) [[unlikely]] {
            bound = indexed_uri(prefix, &uri) || bound;
        } else {
            for (auto b = bindings.rbegin(); b != bindings.rend(); ++b) {
                if (b->prefix == prefix) {
                    uri = b->uri;
                    bound = true;
                    break;
                }
            }
        }
        if (!bound && prefix == kXmlPrefix) {
            uri = kXmlUri;
            bound = true;
        }
        if (!bound) {
            fail(at, "the prefix '" + std::string(prefix) + "' is unbound");
            return false;
        }
        *space = uri.empty() ? Space::None : uri == kExtensionUri ? Space::Ours : Space::Other;
        return true;
    }

    // An element opened; false when the walk stops.
    bool start(pugi::xml_node e) {
        const std::string_view name(e.name());
        const size_t at = offset_of(name.data()) - 1;
        if (at > error_at) {
            return false;
        }
        if (open.size() >= Document::kMaxDepth) {
            fail(at, "elements nested deeper than " + std::to_string(Document::kMaxDepth));
            return false;
        }
        if (doc.nodes_.size() >= Document::kMaxNodes) {
            fail(at, "more than " + std::to_string(Document::kMaxNodes) + " elements");
            return false;
        }
        if (beyond_ascii && !ascii(name)) {
            fail(at, kNotAscii);
            return false;
        }
        raw.clear();
        for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
            if (beyond_ascii && !ascii(a.name())) {
                fail(offset_of(a.name()), kNotAscii);
                return false;
            }
            std::string_view value;
            if (!decode(a.value(), Piece::Value, false, &value)) {
                return false;
            }
            raw.push_back({a.name(), value});
        }
        if (raw.size() > kFewAttributes) [[unlikely]] {
            if (const size_t i = sorted_repeat(); i != std::string_view::npos) {
                fail(offset_of(raw[i].name.data()), kDuplicateAttribute);
                return false;
            }
        } else {
            for (size_t i = 1; i < raw.size(); ++i) {
                for (size_t j = 0; j < i; ++j) {
                    if (raw[i].name == raw[j].name) {
                        fail(offset_of(raw[i].name.data()), kDuplicateAttribute);
                        return false;
                    }
                }
            }
        }
        const size_t bound_before = bindings.size();
        // The element's own declarations count for its name and its attributes.
        std::string_view prefix;
        for (const Raw &a : raw) {
            if (declared_prefix(a.name, &prefix) && !bind(at, prefix, a.value)) {
                return false;
            }
        }
        Space space = Space::None;
        std::string_view local;
        if (!resolve(at, name, false, &space, &local)) {
            return false;
        }
        Node n;
        n.tag = lookup<Tag>(kTags, space, local);
        n.attributes_at = static_cast<uint32_t>(doc.attributes_.size());
        for (const Raw &a : raw) {
            if (declared_prefix(a.name, &prefix)) {
                continue;
            }
            if (!resolve(at, a.name, true, &space, &local)) {
                return false;
            }
            const Attr which = lookup<Attr>(kAttrs, space, local);
            if (which == Attr::Unknown) {
                continue;
            }
            for (size_t i = n.attributes_at; i < doc.attributes_.size(); ++i) {
                if (doc.attributes_[i].name == which) {
                    fail(at, "the attribute '" + std::string(local) + "' given twice");
                    return false;
                }
            }
            doc.attributes_.push_back({which, a.value});
        }
        n.attribute_count = static_cast<uint32_t>(doc.attributes_.size() - n.attributes_at);
        const int index = static_cast<int>(doc.nodes_.size());
        if (!open.empty()) {
            Node &parent = doc.nodes_[static_cast<size_t>(open.back().node)];
            if (parent.last_child == -1) {
                parent.first_child = index;
            } else {
                doc.nodes_[static_cast<size_t>(parent.last_child)].next = index;
            }
            parent.last_child = index;
        }
        doc.nodes_.push_back(n);
        open.push_back({index, bound_before});
        return true;
    }

    void end() {
        if (indexed) [[unlikely]] {
            unindex_to(open.back().bindings);
        }
        bindings.resize(open.back().bindings);
        open.pop_back();
    }

    void comment(pugi::xml_node c) {
        const std::string_view text(c.value());
        if (text.find("--") != std::string_view::npos || text.ends_with('-')) {
            fail(offset_of(text.data()), kInvalidToken);
        }
    }

    void instruction(pugi::xml_node pi) {
        const std::string_view target(pi.name());
        if (beyond_ascii && !ascii(target)) {
            fail(offset_of(target.data()) - 2, kNotAscii);
            return;
        }
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l') {
            fail(offset_of(target.data()) - 2,
                 target == kXmlPrefix ? kMisplacedDeclaration : kInvalidToken);
        }
    }

    // The XML declaration: first in the document, a version, then an encoding and standalone.
    void declaration(pugi::xml_node d, size_t bom) {
        const size_t at = offset_of(d.name()) - 2;
        if (std::string_view(d.name()) != kXmlPrefix) {
            fail(at, kInvalidToken); // a target reserved in any case
            return;
        }
        if (at != bom) {
            fail(at, kMisplacedDeclaration);
            return;
        }
        pugi::xml_attribute a = d.first_attribute();
        pugi::xml_attribute last; // the one read last
        auto named = [&](std::string_view name) {
            if (a && std::string_view(a.name()) == name) {
                last = a;
                return true;
            }
            return false;
        };
        bool ok = named("version");
        if (ok) {
            const std::string_view v(a.value());
            ok = std::all_of(v.begin(), v.end(), [](char c) {
                return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
            });
            a = a.next_attribute();
        }
        if (ok && named("encoding")) {
            const std::string_view v(a.value());
            ok = !v.empty() && ((v[0] | 0x20) >= 'a' && (v[0] | 0x20) <= 'z') &&
                 std::all_of(v.begin(), v.end(), [](char c) {
                     return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') ||
                            c == '.' || c == '_' || c == '-';
                 });
            a = a.next_attribute();
        }
        if (ok && named("standalone")) {
            const std::string_view v(a.value());
            ok = v == "yes" || v == "no";
            a = a.next_attribute();
        }
        if (!ok || a || !closed_after(last)) {
            fail(at, kBadDeclaration);
        }
    }

    // Whether only white space and "?>" follow the attribute: pugixml also ends a declaration
    // at "/>". Found from its name, which is in the body (an empty value is not: pugixml's own).
    bool closed_after(pugi::xml_attribute a) const {
        const std::string_view b = original;
        size_t i = std::min(b.size(), offset_of(a.name()) + strlen(a.name()));
        auto skip_space = [&] {
            while (i < b.size() && is_space(b[i])) {
                ++i;
            }
        };
        skip_space();
        if (i >= b.size() || b[i] != '=') {
            return false;
        }
        ++i;
        skip_space();
        if (i >= b.size() || (b[i] != '"' && b[i] != '\'')) {
            return false;
        }
        const size_t quote = b.find(b[i], i + 1);
        if (quote == std::string_view::npos) {
            return false;
        }
        i = quote + 1;
        skip_space();
        return b.substr(i).starts_with("?>");
    }

    // What is inside the root element, in document order, by pugixml's own walk of its tree
    // (its steps from node to node inlined there, not calls into the library for each). An
    // element is closed when the walk comes to a node no deeper than it.
    struct Inside : pugi::xml_tree_walker {
        TreeWalk &walk;
        size_t top; // what is open with the root open

        Inside(TreeWalk &w) : walk(w), top(w.open.size()) {}
        bool for_each(pugi::xml_node &n) override {
            const size_t open_here = top + static_cast<size_t>(depth());
            while (walk.open.size() > open_here) {
                walk.end();
            }
            switch (n.type()) {
            case pugi::node_element:
                return walk.start(n);
            case pugi::node_pcdata:
                walk.text(n, Piece::Text);
                break;
            case pugi::node_cdata:
                walk.text(n, Piece::CData);
                break;
            case pugi::node_comment:
                walk.comment(n);
                break;
            case pugi::node_pi:
                walk.instruction(n);
                break;
            default:
                break;
            }
            return true;
        }
    };

    // The root element and everything in it, without recursion.
    void element_tree(pugi::xml_node root) {
        if (!start(root)) {
            return;
        }
        Inside inside(*this);
        if (!root.traverse(inside)) {
            return;
        }
        while (open.size() >= inside.top) {
            end();
        }
    }

    void document(const pugi::xml_document &tree, size_t bom) {
        bool seen_root = false;
        bool first = true;
        for (pugi::xml_node n = tree.first_child(); n; n = n.next_sibling(), first = false) {
            switch (n.type()) {
            case pugi::node_element:
                if (seen_root) {
                    fail(offset_of(n.name()) - 1, kJunkAfter);
                    return;
                }
                seen_root = true;
                element_tree(n);
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (const std::string_view text(n.value());
                    n.type() == pugi::node_cdata || !all_space(text)) {
                    // At its first byte that is not white space, where expat finds it.
                    const size_t blank =
                        n.type() == pugi::node_cdata
                            ? 0
                            : std::find_if_not(text.begin(), text.end(), is_space) - text.begin();
                    fail(offset_of(text.data()) + blank, seen_root ? kJunkAfter : kSyntaxError);
                    return;
                }
                break;
            case pugi::node_doctype:
                fail(offset_of(n.value()), seen_root ? kJunkAfter : "a DOCTYPE is not allowed");
                return;
            case pugi::node_declaration:
                if (!first) {
                    fail(offset_of(n.name()) - 2, kMisplacedDeclaration);
                    return;
                }
                declaration(n, bom);
                break;
            case pugi::node_comment:
                comment(n);
                break;
            case pugi::node_pi:
                instruction(n);
                break;
            default:
                break;
            }
        }
        if (!seen_root) {
            fail(size, kNoElement);
        }
    }
};

namespace {

// The refusal of a pugixml status, in expat's words for the same fault.
const char *refusal(pugi::xml_parse_status status, std::string_view body, size_t at) {
    switch (status) {
    case pugi::status_out_of_memory:
        throw std::bad_alloc();
    case pugi::status_no_document_element:
        return kNoElement;
    case pugi::status_end_element_mismatch:
        // Elements left open at the end: the document stopped between them.
        return at + 1 >= body.size() ? kNoElement : kMismatchedTag;
    default:
        // A token that the end cut.
        return body.find('>', at) == std::string_view::npos ? kUnclosedToken : kInvalidToken;
    }
}

// The declaration wire_writer.h puts first.
constexpr std::string_view kOwnDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Whether a "<?" is in the text (a '?' is rare in a message, a '<' is not).
bool has_instruction(std::string_view text) {
    for (size_t at = text.find('?'); at != std::string_view::npos; at = text.find('?', at + 1)) {
        if (at > 0 && text[at - 1] == '<') {
            return true;
        }
    }
    return false;
}

unsigned long line_of(std::string_view body, size_t at) {
    unsigned long line = 1;
    const size_t end = std::min(at, body.size());
    for (size_t i = 0; i < end; ++i) {
        if (body[i] == '\n' || (body[i] == '\r' && (i + 1 >= body.size() || body[i + 1] != '\n'))) {
            ++line;
        }
    }
    return line;
}

} // namespace

bool Document::parse(std::string_view body, std::string *why) {
    if (body.size() > kMaxMessageBytes) {
        *why = "message larger than " + std::to_string(kMaxMessageBytes) + " bytes";
        return false;
    }
    if (body.empty()) {
        *why = "empty message";
        return false;
    }
    // The thread's tree and scratch, reused from message to message.
    thread_local pugi::xml_document tree;
    thread_local std::vector<TreeWalk::Binding> bindings;
    thread_local std::vector<TreeWalk::Open> open;
    thread_local std::vector<TreeWalk::Raw> raw;
    thread_local std::vector<uint32_t> order;
    thread_local TreeWalk::Innermost innermost;
    bindings.clear();
    open.clear();
    raw.clear();
    innermost.clear();
    nodes_.clear();
    attributes_.clear();
    decoded_.clear();
    spill_.clear();
    nodes_.reserve(64);
    attributes_.reserve(32);
    // What is decoded is never longer than the body it comes from: the views stay put.
    decoded_.reserve(body.size() + 1);
    // With a NUL after it: pugixml in place loses a text that ends the buffer unterminated.
    body_.assign(body);
    body_.push_back('\0');

    TreeWalk walk{*this, body_.data(), body.size(), std::string_view::npos, {}, bindings, open,
                  raw,   order,        innermost};
    walk.original = body;
    walk.plain_texts = memchr(body.data(), '&', body.size()) == nullptr &&
                       memchr(body.data(), '\r', body.size()) == nullptr &&
                       body.find("]]>") == std::string_view::npos;
    bool partial = false;
    if (const size_t bad = bad_character(body, &partial, &walk.beyond_ascii);
        bad != std::string_view::npos) {
        walk.fail(bad, partial ? kPartialCharacter : kInvalidToken);
    }
    // Parsed in place, nothing decoded by pugixml (the walk does it, with expat's checks).
    constexpr unsigned kOptions = pugi::parse_ws_pcdata | pugi::parse_cdata | pugi::parse_doctype |
                                  pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments |
                                  pugi::parse_fragment;
    // Our writer's declaration first and no PI after it: nothing there for the walk to check,
    // so pugixml passes over it without a node.
    const bool own_declaration =
        body.starts_with(kOwnDeclaration) && !has_instruction(body.substr(kOwnDeclaration.size()));
    const pugi::xml_parse_result result = tree.load_buffer_inplace(
        body_.data(), body_.size(),
        own_declaration ? kOptions & ~(pugi::parse_declaration | pugi::parse_pi) : kOptions,
        pugi::encoding_utf8);
    if (!result) {
        const auto at = static_cast<size_t>(result.offset);
        walk.fail(at, refusal(result.status, body, at));
    }
    if (body.back() == '<') {
        walk.fail(body.size() - 1, kUnclosedToken); // after a text at the top, pugixml takes it
    }
    const size_t bom = body.starts_with("\xef\xbb\xbf") ? 3 : 0;
    walk.document(tree, bom);
    if (body.size() > 65536) {
        tree.reset(); // the pages of a large tree go back now, not at the thread's next message
        // And the scratch of an element of tens of thousands of attributes or bindings.
        innermost.clear();
        std::vector<uint32_t>().swap(order);
        std::vector<TreeWalk::Raw>().swap(raw);
        std::vector<TreeWalk::Binding>().swap(bindings);
    }
    if (walk.error_at != std::string_view::npos) {
        *why = "line " + std::to_string(line_of(body, walk.error_at)) + ": " + walk.reason;
        return false;
    }
    for (Node &n : nodes_) {
        if (n.spill != 0) {
            n.text = spill_[n.spill - 1];
        }
        n.attributes =
            std::span<const Attribute>(attributes_).subspan(n.attributes_at, n.attribute_count);
    }
    return true;
}

} // namespace osptk::wire
