/*
 * Reads a scenario file into calls that are ready to run, refusing whatever it does not
 * understand, and offers helpers for times and for finding a far end. load has the XML parsed into
 * a tree, and scenario walks it twice: first for the far ends and the dialplan shared by the file,
 * then for the calls that receive them. Below that, one reader per element checks the attributes,
 * converts the values and descends into the children. The first mistake throws Malformed through
 * all of them back to load, which turns it into "path:line: reason" and frees the tree.
 */
#include "scenario.h"

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "channel.h"
#include "parse_int.h"
#include "xml_config.h"

namespace qorix_scenario {

namespace {

// Thrown inside the reader only; load() turns it into its error text.
struct Malformed {
    int line;
    std::string why;
};

// Does not return, which the readers rely on: code after a failed check may assume that the check
// held.
[[noreturn]] void fail(qorix_xml_t node, const std::string &why) {
    throw Malformed{node != nullptr ? node->line : 0, why};
}

std::string tag(qorix_xml_t node) {
    return "<" + std::string(node->name) + ">";
}

// Attributes lie in one array as name, value, name, value, ended by a null name. The result is
// nullptr for a missing attribute, which callers keep apart from an empty one, and it points into
// the tree, so it must not be used after load frees that.
const char *attr(qorix_xml_t node, const char *name) {
    for (const char **a = node->attr; a != nullptr && a[0] != nullptr; a += 2) {
        if (strcmp(a[0], name) == 0) {
            return a[1];
        }
    }
    return nullptr;
}

// Refuses a missing attribute but lets an empty one through; callers for which empty makes no
// sense test that themselves.
const char *required(qorix_xml_t node, const char *name) {
    const char *v = attr(node, name);
    if (v == nullptr) {
        fail(node, tag(node) + " needs '" + name + "'");
    }
    return v;
}

// Refuses names outside the list, so a misspelt optional attribute is an error instead of being
// silently ignored. A new attribute must be added to its element's list as well as read.
void allow(qorix_xml_t node, std::initializer_list<const char *> names) {
    for (const char **a = node->attr; a != nullptr && a[0] != nullptr; a += 2) {
        bool known = false;
        for (const char *n : names) {
            known = known || strcmp(a[0], n) == 0;
        }
        if (!known) {
            fail(node, "unknown attribute '" + std::string(a[0]) + "' on " + tag(node));
        }
    }
}

// A null text counts as blank, as does an empty one.
bool blank(const char *text) {
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        if (strchr(" \t\r\n", *p) == nullptr) {
            return false;
        }
    }
    return true;
}

// Elements other than <sdp> hold only elements: text there is a slip of the pen.
void no_text(qorix_xml_t node) {
    if (!blank(node->txt)) {
        fail(node, "text inside " + tag(node));
    }
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Seconds: digits, optionally '.' and at most three more (milliseconds).
qorix_time_t seconds(qorix_xml_t node, const char *name, const char *text) {
    const char *p = text;
    long long whole = 0;
    int digits = 0;
    // Stops after nine digits, which keeps the sum far from overflow. A tenth digit stays unread
    // and makes the end test below fail.
    for (; *p >= '0' && *p <= '9' && digits < 9; p++, digits++) {
        whole = whole * 10 + (*p - '0');
    }
    long long micros = 0;
    bool ok = digits > 0;
    if (ok && *p == '.') {
        p++;
        // The first decimal is worth 100000 microseconds and each further one a tenth of the last:
        // "1.25" gives whole 1 and micros 200000 + 50000 = 250000.
        long long scale = 100000;
        int fraction = 0;
        for (; *p >= '0' && *p <= '9' && fraction < 3; p++, fraction++, scale /= 10) {
            micros += (*p - '0') * scale;
        }
        // A point needs a digit after it, so "1." is refused; ".5" is refused too, since digits
        // before the point are required.
        ok = fraction > 0;
    }
    if (!ok || *p != '\0') {
        fail(node, "bad number '" + std::string(text) + "' for '" + name + "' on " + tag(node) +
                       " (seconds, at most three decimals)");
    }
    return whole * kSecond + micros;
}

// Keeps a missing attribute apart from "0": the first gives no value, the second a duration of
// zero. A malformed one still fails.
std::optional<qorix_time_t> seconds_attr(qorix_xml_t node, const char *name) {
    const char *v = attr(node, name);
    if (v == nullptr) {
        return std::nullopt;
    }
    return seconds(node, name, v);
}

long long count(qorix_xml_t node, const char *name, const char *text, long long max) {
    // Checked against max while unsigned, so the cast to a signed type below cannot change the
    // value.
    unsigned long long value = 0;
    if (!zelkor::parse_int(text, &value) || value > static_cast<unsigned long long>(max)) {
        fail(node, "bad number '" + std::string(text) + "' for '" + name + "' on " + tag(node) +
                       " (a whole number up to " + std::to_string(max) + ")");
    }
    return static_cast<long long>(value);
}

// A cause name such as USER_BUSY, or its Q.850 number.
bool read_cause(const std::string &text, qorix_call_cause_t *cause) {
    // Text made of digits alone is read as a number and never looked up as a name. "17" is
    // accepted, while "0" and "128" fall outside 1 to 127.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        int n = 0;
        if (text.size() > 3 || !zelkor::parse_int(text, &n)) {
            return false;
        }
        *cause = static_cast<qorix_call_cause_t>(n);
        return n >= 1 && n <= 127;
    }
    *cause = qorix_channel_str2cause(text.c_str());
    // NONE is how the lookup says that it does not know the name. *cause may have been written
    // even when the result is false, so callers use it only after true.
    return *cause != QORIX_CAUSE_NONE;
}

qorix_call_cause_t cause_attr(qorix_xml_t node, const char *name, const char *text) {
    qorix_call_cause_t cause;
    if (!read_cause(text, &cause)) {
        fail(node, "unknown cause '" + std::string(text) + "' for '" + name + "' on " + tag(node));
    }
    return cause;
}

// Every "${" must close with "}" around a name: anything else is a typing error.
void check_expansions(qorix_xml_t node, const char *name, const std::string &text) {
    // In "${a}b" the opening is at 0 and the brace at 3, so the search goes on from 4. "${}" is
    // refused because its brace stands directly at at + 2; a "$" without a brace is plain text.
    for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at)) {
        size_t end = text.find('}', at + 2);
        if (end == std::string::npos || end == at + 2) {
            fail(node, "unterminated ${ in '" + std::string(name) + "' on " + tag(node));
        }
        at = end + 1;
    }
}

// Two characters at least are needed, so a single quote mark on its own is not taken as both ends.
// *quoted lets the caller tell '' from a side that was left out.
std::string unquote(const std::string &side, bool *quoted) {
    *quoted = side.size() >= 2 && side.front() == '\'' && side.back() == '\'';
    return *quoted ? side.substr(1, side.size() - 2) : side;
}

// "failed", "A == B", "A != B", joined by " and "; a side may be quoted with '' ('' is empty).
Condition condition(qorix_xml_t node, const char *name, const char *text) {
    Condition c;
    c.text = text;
    std::string rest = text;
    // Reports the whole condition rather than the term at fault, and like fail it does not return.
    auto bad = [&]() {
        fail(node, "bad condition '" + std::string(text) + "' for '" + name + "' on " + tag(node) +
                       " (failed, A == B, A != B, joined by 'and')");
    };
    for (;;) {
        // Splits before quotes are looked at, so " and " separates terms wherever it stands,
        // inside a quoted side too.
        size_t and_at = rest.find(" and ");
        std::string term = trim(rest.substr(0, and_at));
        Condition::Term t;
        if (term == "failed") {
            t.kind = Condition::Term::kFailed;
        } else {
            size_t eq = term.find("==");
            size_t ne = term.find("!=");
            // The operator that comes first wins, and npos, the largest value, loses to one that
            // was found. In "${a} != b" there is no "==" and "!=" is at 5, so the left side is
            // "${a}" and the right side starts at 7.
            size_t op = std::min(eq, ne);
            if (op == std::string::npos) {
                bad();
            }
            t.kind = op == eq ? Condition::Term::kEqual : Condition::Term::kNotEqual;
            bool lq, rq;
            t.left = unquote(trim(term.substr(0, op)), &lq);
            t.right = unquote(trim(term.substr(op + 2)), &rq);
            // An empty side is accepted only in quotes: "${a} == ''" tests for an empty value,
            // while "${a} ==" is taken as unfinished.
            if ((t.left.empty() && !lq) || (t.right.empty() && !rq)) {
                bad();
            }
            check_expansions(node, name, t.left);
            check_expansions(node, name, t.right);
        }
        c.terms.push_back(std::move(t));
        if (and_at == std::string::npos) {
            break;
        }
        // Skips the five characters of " and ". A condition that ends in it leaves an empty term,
        // which the next round refuses.
        rest = rest.substr(and_at + 5);
    }
    return c;
}

// SDP lines as written in the file, each ended the way the wire ends them.
std::string sdp_text(qorix_xml_t node) {
    allow(node, {});
    if (node->child != nullptr) {
        fail(node->child, "unknown element " + tag(node->child) + " in <sdp>");
    }
    std::string out, text = node->txt != nullptr ? node->txt : "";
    size_t at = 0;
    // The test is <= so that text ending in a line end gets one more, empty round, which adds
    // nothing and then leaves through the break.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        // Trimming removes the indentation of the XML file and a carriage return, so a file with
        // either kind of line end gives the same SDP.
        std::string line = trim(text.substr(at, end == std::string::npos ? end : end - at));
        if (!line.empty()) {
            out += line + "\r\n";
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return out;
}

// media="IP:PORT": the SDP a plain G.711 endpoint at that address sends.
std::string media_sdp(qorix_xml_t node, const char *text) {
    std::string media = text;
    // Splits at the last colon, so whatever stands before it is taken as the address.
    size_t colon = media.rfind(':');
    std::string ip = colon == std::string::npos ? "" : media.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : media.substr(colon + 1);
    if (ip.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        fail(node, "bad value '" + media + "' for 'media' on " + tag(node) + " (IP:PORT)");
    }
    // The address goes into both the origin and the connection line, and the two payload types
    // offered are PCMU as 0 and PCMA as 8.
    return "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\nm=audio " +
           port + " RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
}

// The SDP of a <caller> or <farend>: its media attribute or its <sdp> child, not both.
std::string sdp_of(qorix_xml_t node) {
    std::string sdp;
    const char *media = attr(node, "media");
    if (media != nullptr) {
        sdp = media_sdp(node, media);
    }
    for (qorix_xml_t c = node->child; c != nullptr; c = c->ordered) {
        if (strcmp(c->name, "sdp") != 0) {
            fail(c, "unknown element " + tag(c) + " in " + tag(node));
        }
        // A child that is not the first one must be a second <sdp>, as other names were refused
        // just above. Together with the media test this leaves at most one source; with none the
        // result is empty.
        if (media != nullptr || c != node->child) {
            fail(c, "more than one SDP for " + tag(node));
        }
        sdp = sdp_text(c);
    }
    no_text(node);
    return sdp;
}

FarEnd farend(qorix_xml_t node) {
    allow(node, {"address", "progress", "answer", "cause", "after", "talk", "hangup", "read-codec",
                 "write-codec", "media", "rtp-bytes", "rtp-packets"});
    FarEnd f;
    f.line = node->line;
    if (const char *v = attr(node, "address")) {
        // find_farend takes an empty address as matching every number, so an attribute left blank
        // by mistake would quietly become the catch-all.
        if (*v == '\0') {
            fail(node, "empty 'address' on <farend> (leave it out for every address)");
        }
        f.address = v;
    }
    f.progress = seconds_attr(node, "progress");
    f.answer = seconds_attr(node, "answer");
    if (const char *v = attr(node, "cause")) {
        f.cause = cause_attr(node, "cause", v);
    }
    // A far end either answers or fails with a cause. The test is for presence, so answer="0"
    // conflicts with a cause as well.
    if (f.answer && f.cause) {
        fail(node, "<farend> with both 'answer' and 'cause'");
    }
    if (auto after = seconds_attr(node, "after")) {
        // The delay belongs to the cause, so on its own it would have no effect and is refused.
        if (!f.cause) {
            fail(node, "'after' on <farend> without 'cause'");
        }
        f.after = *after;
    }
    if (auto talk = seconds_attr(node, "talk")) {
        f.talk = *talk;
    }
    if (const char *v = attr(node, "hangup")) {
        // Compared exactly, capitals included. Without the attribute the field keeps the default
        // of its type.
        if (strcmp(v, "callee") != 0 && strcmp(v, "caller") != 0) {
            fail(node,
                 "bad value '" + std::string(v) + "' for 'hangup' on <farend> (caller or callee)");
        }
        f.callee_hangs_up = strcmp(v, "callee") == 0;
    }
    if (const char *v = attr(node, "read-codec")) {
        f.read_codec = v;
    }
    if (const char *v = attr(node, "write-codec")) {
        f.write_codec = v;
    }
    if (const char *v = attr(node, "rtp-bytes")) {
        f.rtp_bytes = count(node, "rtp-bytes", v, 2147483647);
    }
    if (const char *v = attr(node, "rtp-packets")) {
        f.rtp_packets = count(node, "rtp-packets", v, 2147483647);
    }
    f.sdp = sdp_of(node);
    return f;
}

// Declared ahead because step and steps call each other: a <loop> is a step that holds steps.
void steps(qorix_xml_t parent, int loop_depth, std::vector<Step> *out);

// Reads one dialplan action. Each branch names the attributes its action accepts, with "if" among
// them in every one, and the guard and the ban on children are then handled once for all at the
// end. loop_depth is the number of loops around this element.
Step step(qorix_xml_t node, int loop_depth) {
    Step s;
    s.line = node->line;
    std::string name = node->name;
    // has_data keeps an empty attribute apart from a missing one, and a broken "${" is caught here
    // at reading time instead of in the middle of a call.
    auto data = [&](const char *a, bool needed) {
        const char *v = needed ? required(node, a) : attr(node, a);
        if (v != nullptr) {
            s.data = v;
            s.has_data = true;
            check_expansions(node, a, s.data);
        }
    };
    if (name == "osplookup" || name == "ospnext") {
        allow(node, {"data", "if"});
        s.kind = name == "osplookup" ? Step::kOspLookup : Step::kOspNext;
        data("data", false);
    } else if (name == "set") {
        allow(node, {"name", "value", "if"});
        s.kind = Step::kSet;
        s.name = required(node, "name");
        if (s.name.empty()) {
            fail(node, "empty 'name' on <set>");
        }
        data("value", false);
    } else if (name == "bridge") {
        allow(node, {"data", "timeout", "if"});
        s.kind = Step::kBridge;
        data("data", true);
        // Without a timeout the bridge gets 60 seconds.
        s.duration = seconds_attr(node, "timeout").value_or(60 * kSecond);
    } else if (name == "hangup") {
        allow(node, {"cause", "if"});
        s.kind = Step::kHangup;
        data("cause", false);
        qorix_call_cause_t cause;
        // A cause with a variable in it has no value until the call runs, so only a literal one
        // can be checked here.
        if (s.has_data && s.data.find("${") == std::string::npos && !read_cause(s.data, &cause)) {
            fail(node, "unknown cause '" + s.data + "' for 'cause' on <hangup>");
        }
    } else if (name == "wait") {
        allow(node, {"seconds", "if"});
        s.kind = Step::kWait;
        s.duration = seconds(node, "seconds", required(node, "seconds"));
    } else if (name == "application") {
        allow(node, {"name", "data", "if"});
        s.kind = Step::kApplication;
        s.name = required(node, "name");
        data("data", false);
    } else if (name == "loop") {
        // The reader, the run and the steps' own destruction all go down one level per loop.
        if (loop_depth >= kMaxLoopDepth) {
            // The depth starts at 0, so exactly kMaxLoopDepth loops may stand inside one another.
            // The check comes before the descent into the body, which is what bounds the
            // recursion.
            fail(node, "<loop> nested deeper than " + std::to_string(kMaxLoopDepth) + " loops");
        }
        allow(node, {"while", "max", "if"});
        s.kind = Step::kLoop;
        s.loop_while = condition(node, "while", required(node, "while"));
        const char *max = attr(node, "max");
        // Sixteen rounds unless the file says otherwise, and at most 1000. count checks the upper
        // limit only, so zero is refused separately below.
        s.max_rounds = max != nullptr ? static_cast<unsigned>(count(node, "max", max, 1000)) : 16;
        if (s.max_rounds == 0) {
            fail(node, "bad number '0' for 'max' on <loop> (at least 1)");
        }
        // The depth passed on is one higher, which is also what makes a <break> acceptable inside
        // the body, however deep.
        steps(node, loop_depth + 1, &s.body);
    } else if (name == "break") {
        allow(node, {"if"});
        s.kind = Step::kBreak;
        if (loop_depth == 0) {
            fail(node, "<break> outside a <loop>");
        }
    } else {
        fail(node, "unknown action " + tag(node) +
                       " (osplookup, ospnext, set, bridge, hangup, wait, application, loop, "
                       "break)");
    }
    if (const char *v = attr(node, "if")) {
        s.guard = condition(node, "if", v);
    }
    // The children of a loop were read as its body above; no other action may have any.
    if (s.kind != Step::kLoop) {
        if (node->child != nullptr) {
            fail(node->child, "unknown element " + tag(node->child) + " in " + tag(node));
        }
    }
    no_text(node);
    return s;
}

// Appends the children in the order of the file, which is the order of the steps. An empty element
// adds nothing and is not an error.
void steps(qorix_xml_t parent, int loop_depth, std::vector<Step> *out) {
    no_text(parent);
    for (qorix_xml_t c = parent->child; c != nullptr; c = c->ordered) {
        out->push_back(step(c, loop_depth));
    }
}

Caller caller(qorix_xml_t node) {
    allow(node, {"source", "network_addr", "caller_id_number", "destination_number",
                 "caller_id_name", "patience", "media"});
    Caller c;
    // Sets the field only when the attribute is there, so a caller number given as "" stays
    // different from one not given.
    auto text = [&](const char *name, std::optional<std::string> *field) {
        if (const char *v = attr(node, name)) {
            *field = v;
        }
    };
    text("source", &c.source);
    text("network_addr", &c.network_addr);
    text("caller_id_number", &c.caller_id_number);
    text("destination_number", &c.destination_number);
    text("caller_id_name", &c.caller_id_name);
    c.patience = seconds_attr(node, "patience");
    c.sdp = sdp_of(node);
    return c;
}

// Builds one call from its element and from what the file shares: the start time, the far ends and
// the dialplan, which is a null pointer when the scenario has none.
Call call(const std::string &path, qorix_xml_t node, qorix_time_t start,
          const std::vector<FarEnd> &farends, const std::vector<Step> *dialplan) {
    allow(node, {"name", "start"});
    Call c;
    c.name = required(node, "name");
    c.file = path;
    c.line = node->line;
    c.start = start;
    if (const char *v = attr(node, "start")) {
        // The scenario's start is already in place and is replaced only by a time that was read in
        // full.
        if (!parse_time(v, &c.start)) {
            fail(node, "bad time '" + std::string(v) +
                           "' for 'start' on <call> (write 2026-01-01T00:00:00Z)");
        }
    }
    bool has_caller = false, has_dialplan = false;
    no_text(node);
    for (qorix_xml_t e = node->child; e != nullptr; e = e->ordered) {
        std::string name = e->name;
        if (name == "caller") {
            if (has_caller) {
                fail(e, "more than one <caller> in <call>");
            }
            has_caller = true;
            c.caller = caller(e);
        } else if (name == "variable") {
            allow(e, {"name", "value"});
            std::string var = required(e, "name");
            if (var.empty()) {
                fail(e, "empty 'name' on <variable>");
            }
            const char *value = required(e, "value");
            // Counted in bytes, not characters, so text outside ASCII reaches the limit sooner.
            if (strlen(value) > QORIX_VARIABLE_MAX_LEN) {
                fail(e, "'value' on <variable> longer than " +
                            std::to_string(QORIX_VARIABLE_MAX_LEN) +
                            " bytes, the most a channel variable holds");
            }
            // Kept as a list in file order; a name given twice stays in it twice.
            c.variables.emplace_back(var, value);
            no_text(e);
            if (e->child != nullptr) {
                fail(e->child, "unknown element " + tag(e->child) + " in <variable>");
            }
        } else if (name == "farend") {
            c.farends.push_back(farend(e));
        } else if (name == "dialplan") {
            if (has_dialplan) {
                fail(e, "more than one <dialplan> in <call>");
            }
            has_dialplan = true;
            allow(e, {});
            steps(e, 0, &c.dialplan);
        } else {
            fail(e,
                 "unknown element " + tag(e) + " in <call> (caller, variable, farend, dialplan)");
        }
    }
    if (!has_caller) {
        fail(node, "<call> '" + c.name + "' has no <caller>");
    }
    if (!has_dialplan) {
        if (dialplan == nullptr) {
            fail(node, "<call> '" + c.name + "' has no <dialplan>, and its scenario none");
        }
        // Each call gets its own copy, so the shared steps may go away when the reading ends.
        c.dialplan = *dialplan;
    }
    // The call's own far ends go first because find_farend takes the first match: for the same
    // address the call's entry hides the shared one. A shared entry with the exact address still
    // beats the call's own entry without one.
    c.farends.insert(c.farends.end(), farends.begin(), farends.end());
    return c;
}

void scenario(const std::string &path, qorix_xml_t root, Scenario *out) {
    if (strcmp(root->name, "scenario") != 0) {
        fail(root, "the root element is " + tag(root) + ", expected <scenario>");
    }
    allow(root, {"start"});
    no_text(root);
    qorix_time_t start = kDefaultStart;
    if (const char *v = attr(root, "start")) {
        if (!parse_time(v, &start)) {
            fail(root, "bad time '" + std::string(v) +
                           "' for 'start' on <scenario> (write 2026-01-01T00:00:00Z)");
        }
    }
    // Far ends and the shared dialplan apply to every call of the file, wherever they stand.
    std::vector<FarEnd> farends;
    std::vector<Step> dialplan;
    // Records that the element was there, not that it had steps: an empty <dialplan/> still counts
    // and gives calls without one an empty list.
    qorix_xml_t dialplan_node = nullptr;
    for (qorix_xml_t e = root->child; e != nullptr; e = e->ordered) {
        std::string name = e->name;
        if (name == "farend") {
            farends.push_back(farend(e));
        } else if (name == "dialplan") {
            if (dialplan_node != nullptr) {
                fail(e, "more than one <dialplan> in <scenario>");
            }
            dialplan_node = e;
            allow(e, {});
            steps(e, 0, &dialplan);
        } else if (name != "call") {
            fail(e, "unknown element " + tag(e) + " in <scenario> (farend, dialplan, call)");
        }
    }
    // A second pass, because a call may stand before the far ends or the dialplan that it has to
    // receive.
    for (qorix_xml_t e = root->child; e != nullptr; e = e->ordered) {
        if (strcmp(e->name, "call") == 0) {
            out->calls.push_back(
                call(path, e, start, farends, dialplan_node != nullptr ? &dialplan : nullptr));
        }
    }
    if (out->calls.empty()) {
        fail(root, "no <call> in <scenario>");
    }
}

} // namespace

// Clears *out first. After a failure it may hold the calls read so far, so it is to be used only
// when the result is true; the error text comes from the XML parser or from the handler below.
bool load(const std::string &path, Scenario *out, std::string *error) {
    *out = Scenario{};
    out->path = path;
    qorix_xml_t root = qorix_xml_parse_file(path.c_str(), error);
    if (root == nullptr) {
        return false;
    }
    bool ok = true;
    try {
        scenario(path, root, out);
    } catch (const Malformed &m) {
        *error = path + ":" + std::to_string(m.line) + ": " + m.why;
        ok = false;
    }
    // Reached after success and after a malformed element alike, so the tree is freed on both
    // paths.
    qorix_xml_free(root);
    return ok;
}

bool parse_time(const std::string &text, qorix_time_t *out) {
    struct tm tm = {};
    // YYYY-MM-DDTHH:MM:SS, each field its digits alone.
    const std::string_view all = text;
    // Checks the length before taking the piece, as substr would otherwise give a shorter one near
    // the end of the text.
    const auto field = [&](size_t at, size_t size, int *number) {
        unsigned value = 0;
        if (all.size() < at + size || !zelkor::parse_int(all.substr(at, size), &value)) {
            return false;
        }
        *number = static_cast<int>(value);
        return true;
    };
    int year, month, day, hour, minute, second;
    // The order matters: once the seconds field at 17 has been read the text has at least 19
    // characters, so the separators can be indexed and the pointer below points at worst to the
    // terminator.
    if (!field(0, 4, &year) || !field(5, 2, &month) || !field(8, 2, &day) || !field(11, 2, &hour) ||
        !field(14, 2, &minute) || !field(17, 2, &second) || all[4] != '-' || all[7] != '-' ||
        all[10] != 'T' || all[13] != ':' || all[16] != ':') {
        return false;
    }
    const char *p = text.c_str() + 19;
    qorix_time_t micros = 0;
    if (*p == '.') {
        // ".5" gives 500000 microseconds. After six digits the loop stops, and a seventh is then
        // found where the "Z" has to be.
        qorix_time_t scale = 100000;
        int digits = 0;
        for (p++; *p >= '0' && *p <= '9' && digits < 6; p++, digits++, scale /= 10) {
            micros += (*p - '0') * scale;
        }
        if (digits == 0) {
            return false;
        }
    }
    // The "Z" must be the last character, so other time zones are refused. The fields were read as
    // unsigned, so hours, minutes and seconds need only an upper limit.
    if (strcmp(p, "Z") != 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59 || year < 1970) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time_t t = timegm(&tm);
    // timegm folds 31 February into March: such a date was not a real one.
    struct tm back = {};
    gmtime_r(&t, &back);
    // For 2026-02-31 the way back gives day 3 and month index 2, where 31 and 1 were put in.
    if (back.tm_mday != day || back.tm_mon != month - 1) {
        return false;
    }
    *out = static_cast<qorix_time_t>(t) * kSecond + micros;
    return true;
}

std::string format_time(qorix_time_t t) {
    time_t whole = static_cast<time_t>(t / kSecond);
    long micros = static_cast<long>(t % kSecond);
    struct tm tm = {};
    gmtime_r(&whole, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // Whole seconds are written without a fraction. Otherwise 250000 is printed as ".250000" and
    // cut to ".25"; the cutting stops before the point because a digit other than zero is present.
    if (micros != 0) {
        char frac[16];
        snprintf(frac, sizeof(frac), ".%06ld", micros);
        std::string f = frac;
        while (f.back() == '0') {
            f.pop_back();
        }
        out += f;
    }
    return out + "Z";
}

// Looks for the exact address in the whole list before accepting an entry without one, so a
// catch-all listed first does not hide a specific entry. The result points into the call's own
// list, or is nullptr when neither kind is there.
const FarEnd *find_farend(const Call &call, const std::string &address) {
    for (const auto &f : call.farends) {
        if (f.address == address) {
            return &f;
        }
    }
    for (const auto &f : call.farends) {
        if (f.address.empty()) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace qorix_scenario
