// The OSP messages (docs/wire.md): hand-written messages read by the codecs both ends use, every
// field through a round trip, texts that XML cannot carry as they are, and malformed messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "wire/ids.h"
#include "wire/messages.h"
#include "wire/usage_record.h"
#include "wire/wire.h"

namespace {

namespace wire = osptk::wire;
using osptk::Destination;
using osptk::Request;

// Read in binary, so line ends and bytes beyond ASCII come through as they stand. A file that
// cannot be opened gives an empty string and no error; telling that apart is left to the callers,
// fixture() by its check for an empty body and documented_record() by finding no example line.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The check is an EXPECT because GoogleTest's ASSERT macros return without a value and so cannot
// be used in a function that returns one. A missing fixture therefore records a failure under its
// name and the test goes on with an empty body.
std::string fixture(const std::string &name) {
    std::string body = read_file(std::string(ZELKOR_FIXTURES) + "/wire/" + name);
    EXPECT_FALSE(body.empty()) << name;
    return body;
}

// A refusal is recorded with the parser's reason, but the null still reaches the caller, so a test
// that goes on to use the message needs an ASSERT of its own to stop there. Several callers pass a
// temporary string, which is gone by the time the message is read, so a message must not point
// into the body it was parsed from.
std::unique_ptr<wire::Message> parsed(const std::string &body) {
    std::string why;
    std::unique_ptr<wire::Message> m = wire::Message::parse(body, &why);
    EXPECT_NE(m, nullptr) << why;
    return m;
}

// Every field a transaction's request and report carry, one per line, for comparing two.
std::string describe(const Request &t) {
    // Tests compare two of these strings rather than two requests, so a field added to Request is
    // covered by the round trips only once it has a line here. A mismatch then shows as a
    // differing line that carries the field's name.
    std::ostringstream out;
    auto text = [&](const char *name, const osptk::Text &v) {
        // The quotes keep an absent text apart from a present one: no value gives null, an empty
        // text gives '', and a text that happens to read null gives 'null'.
        out << name << '=' << (v ? "'" + *v + "'" : std::string("null")) << '\n';
    };
    const Request &r = t;
    text("source", r.source);
    text("source_device", r.source_device);
    text("calling", r.calling);
    out << "calling_format=" << r.calling_format << '\n';
    text("called", r.called);
    out << "called_format=" << r.called_format << '\n';
    text("user", r.user);
    // The count is written as well as the ids themselves, since it is a field of its own: a reader
    // that filled the list and left the count alone would otherwise compare equal.
    out << "numcallids=" << r.numcallids << '\n';
    for (const osptk::Bytes &id : r.call_ids) {
        out << "call_id=" << std::string(id.begin(), id.end()) << '\n';
    }
    for (const std::string &p : r.preferred) {
        out << "preferred=" << p << '\n';
    }
    out << "numdest=" << r.numdest_asked << '\n';
    text("srcnid", t.srcnid);
    text("destnid", t.destnid);
    for (const auto &p : t.protocols) {
        out << "protocol=" << (p ? std::to_string(*p) : "null") << '\n';
    }
    text("nprn", t.nprn);
    text("npcic", t.npcic);
    out << "npdi=" << (t.npdi ? std::to_string(*t.npdi) : "null") << '\n';
    // Each slot is written whether it is set or not, so a header read into the wrong slot shows
    // up. A header that is set without a value gives sip=1, its format and value=null, which
    // differs both from an unset slot and from a set one holding an empty text.
    for (const osptk::SipHeader &h : t.sip_headers) {
        out << "sip=" << h.set << ',' << h.format << ',';
        text("value", h.value);
    }
    text("diversion_user", t.diversion_user);
    text("diversion_host", t.diversion_host);
    text("user_agent", t.user_agent);
    for (const osptk::Text &info : t.custom_info) {
        text("custom_info", info);
    }
    out << "service=" << (t.service_type ? std::to_string(*t.service_type) : "null") << '\n';
    return out.str();
}

// One line with the fields in a fixed order, split by bars. An absent calling or called number is
// written as (req), so it cannot be taken for an empty one, which leaves nothing between its bars.
// As with the request, a new field of Destination goes unchecked until it is added here.
std::string describe(const Destination &d) {
    std::ostringstream out;
    out << d.address << '|' << d.protocol << '|' << d.calling.value_or("(req)") << '|'
        << d.called.value_or("(req)") << '|' << d.time_limit << '|' << d.network_id << '|' << d.cnam
        << '|' << d.rn << '|' << d.cic << '|' << d.npdi << '|' << d.osp_enabled << '|' << d.device;
    for (const std::string &name : d.operator_names) {
        out << '|' << name;
    }
    return out.str();
}

// ---- Hand-written messages -----------------------------------------------------------------

TEST(Wire, ReadsAHandWrittenRequest) {
    auto m = parsed(fixture("authorisation_request.xml"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind(), wire::Kind::AuthorisationRequest);
    // The ids can be had from the message itself, before it is read as a given kind; the typed
    // reader must then give the same pair in q.ids.
    EXPECT_EQ(m->ids(), (wire::Ids{"1001", "2001"}));
    wire::AuthorisationRequest q;
    std::string why;
    ASSERT_TRUE(m->authorisation_request(&q, &why)) << why;
    EXPECT_EQ(q.ids, (wire::Ids{"1001", "2001"}));
    const Request &t = q.request;
    const Request &r = t;
    EXPECT_EQ(r.call_ids, (std::vector<osptk::Bytes>{{'c', 'a', 'l', 'l', '-', '1'}}));
    EXPECT_EQ(r.numcallids, 1u);
    EXPECT_EQ(r.calling, "4045551000");
    EXPECT_EQ(r.calling_format, OSPC_NFORMAT_E164);
    EXPECT_EQ(r.source, "[10.0.0.1]");
    EXPECT_EQ(r.source_device, "[10.0.0.7]:5060");
    EXPECT_EQ(r.called, "4045552000");
    EXPECT_EQ(t.srcnid, "SRC1");
    EXPECT_EQ(t.destnid, "DST1");
    EXPECT_EQ(r.preferred, (std::vector<std::string>{"[192.0.2.99]:5060"}));
    EXPECT_EQ(t.service_type, OSPC_SERVICE_VOICE);
    EXPECT_EQ(r.numdest_asked, 5u);
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(t.protocols[OSPC_PROTTYPE_SOURCE], OSPC_PROTNAME_SIP);
    // The fixture names only the source protocol. The slot for the destination must stay without a
    // value rather than take a default, because an absent protocol and a numbered one are
    // different things to describe().
    EXPECT_FALSE(t.protocols[OSPC_PROTTYPE_DESTINATION].has_value());
    EXPECT_EQ(t.nprn, "4045559999");
    EXPECT_EQ(t.npcic, "0288");
    EXPECT_EQ(t.npdi, 1);
    const osptk::SipHeader &from = t.sip_headers[OSPC_SIPHEADER_FROM];
    EXPECT_TRUE(from.set);
    EXPECT_EQ(from.format, OSPC_NFORMAT_DISPLAYNAME);
    EXPECT_EQ(from.value, "Alice & Bob <sales>");
    EXPECT_EQ(t.sip_headers[OSPC_SIPHEADER_PAI].value, "4045551000");
    // This header is present in the message but marked as null there, so set is true while value
    // is empty. The TO header below is not in the message at all, so its set stays false.
    EXPECT_TRUE(t.sip_headers[OSPC_SIPHEADER_RPID].set);
    EXPECT_FALSE(t.sip_headers[OSPC_SIPHEADER_RPID].value.has_value());
    EXPECT_FALSE(t.sip_headers[OSPC_SIPHEADER_TO].set);
    EXPECT_EQ(t.diversion_user, "4045559000");
    EXPECT_EQ(t.diversion_host, "[192.0.2.5]");
    EXPECT_EQ(t.user_agent, "Qorix/1");
    EXPECT_EQ(t.custom_info[0], "zero");
    // Characters 1 and 2 are not allowed in XML 1.0 text, even as references, so this value can
    // only arrive encoded. RefusesMalformedFields damages that same encoded text to get its bad
    // Base64 case.
    EXPECT_EQ(t.custom_info[7], std::string("seven\x01\x02"));
    // Only indexes 0 and 7 are in the fixture. Slots 1 to 6 must stay empty, which shows that the
    // value is placed by its index attribute and not by the order of the elements.
    for (size_t i = 1; i < 7; ++i) {
        EXPECT_FALSE(t.custom_info[i].has_value()) << i;
    }
}

// The line of docs/usage_file.md's example, which the hand-written indication describes.
std::string documented_record() {
    std::istringstream doc(read_file(std::string(ZELKOR_FIXTURES) + "/../../docs/usage_file.md"));
    std::string line;
    while (std::getline(doc, line)) {
        // The first line that begins with this key is taken as the example, so the document must
        // keep the record on one line of its own with transaction_id first. getline drops the line
        // end, and it is put back because the text from usage_record() is compared whole, line end
        // included.
        if (line.starts_with("{\"transaction_id\":")) {
            return line + "\n";
        }
    }
    ADD_FAILURE() << "no example record in docs/usage_file.md";
    return "";
}

TEST(Wire, ReadsAHandWrittenUsageIndicationIntoTheDocumentedRecord) {
    auto m = parsed(fixture("usage_indication.xml"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind(), wire::Kind::UsageIndication);
    wire::UsageIndication u;
    std::string why;
    ASSERT_TRUE(m->usage_indication(&u, &why)) << why;
    // This is the check on the record's format itself. The usage round trip below makes both sides
    // with usage_record(), so it can show a lost field but not a change in how the record is
    // written.
    EXPECT_EQ(osptk::usage_record(u), documented_record());
}

TEST(Wire, ReadsHandWrittenAnswers) {
    wire::AuthorisationResponse r;
    std::string why;
    auto m = parsed(fixture("authorisation_response.xml"));
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->authorisation_response(&r, &why)) << why;
    EXPECT_EQ(r.ids, (wire::Ids{"1001", "2001"}));
    EXPECT_EQ(r.status.code, 200);
    EXPECT_EQ(r.status.description, "success");
    // UINT64_MAX is 18446744073709551615, the largest id 64 bits can hold, so a reader that went
    // through a signed or floating type would fail here. The malformed cases take the same fixture
    // one higher and expect a refusal.
    EXPECT_EQ(r.transaction_id, UINT64_MAX);
    ASSERT_EQ(r.destinations.size(), 3u);
    // Only the address is set: what the message leaves out must read as the default of a fresh
    // Destination, so the expected value is built from one. The same holds for the third
    // destination, which adds just a protocol.
    Destination plain;
    plain.address = "[192.0.2.10]:5060";
    Destination full;
    full.address = "[192.0.2.20]:1720";
    full.called = "14045552000";
    full.calling = "4045550001";
    full.device = "[192.0.2.21]";
    full.protocol = OSPC_PROTNAME_Q931;
    full.time_limit = 3600;
    full.network_id = "NET7";
    full.osp_enabled = OSPC_DOSP_FALSE;
    full.cnam = "\xc3\x85lice & Co";
    full.rn = "4045559999";
    full.cic = "0288";
    full.npdi = true;
    full.operator_names[OSPC_OPNAME_SPID] = "1234";
    full.operator_names[OSPC_OPNAME_MCC] = "310";
    full.operator_names[OSPC_OPNAME_MNC] = "260";
    Destination numbered;
    numbered.address = "[198.51.100.7]:5060";
    // A protocol sent as a bare number is kept as that number. The cast is needed because the
    // field has the enumeration's type while 12 is written here without an enumerator.
    numbered.protocol = static_cast<OSPE_PROTOCOL_NAME>(12);
    EXPECT_EQ(describe(r.destinations[0]), describe(plain));
    EXPECT_EQ(describe(r.destinations[1]), describe(full));
    EXPECT_EQ(describe(r.destinations[2]), describe(numbered));

    wire::AuthorisationResponse refused;
    m = parsed(fixture("authorisation_refused.xml"));
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->authorisation_response(&refused, &why)) << why;
    EXPECT_EQ(refused.status.code, 403);
    EXPECT_EQ(refused.status.error, 13080);
    // A refusal carries no destinations, and reading it still succeeds: the reader's true means
    // that the message was well formed, and whether the request was granted is found in
    // status.code.
    EXPECT_TRUE(refused.destinations.empty());

    wire::UsageConfirmation c;
    m = parsed(fixture("usage_confirmation.xml"));
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->usage_confirmation(&c, &why)) << why;
    EXPECT_EQ(c.ids, (wire::Ids{"1002", "2002"}));
    EXPECT_EQ(c.status.code, 200);
    EXPECT_EQ(c.status.error, 0);
}

// ---- Round trips ----------------------------------------------------------------------------

// Texts that need escaping, or cannot stand in XML at all and go as Base64.
const std::vector<std::string> kAwkwardTexts = {
    "<&>\"'",
    "a\r\nb\tc\rd",
    std::string("\x01\x1f\x7f", 3),
    "\xff\xfe not UTF-8",
    "\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x93\x9e",
    "]]>",
    "",
    "  spaced  ",
    "\xed\xa0\x80 surrogate",
    "\xc0\x80 overlong",
};

// Sets the fields that are hard to carry, mixing absent, empty and awkward texts, so that a codec
// that merges two of these is caught. Fields not assigned here keep what they had, so it is meant
// for a freshly made Request. The suffix on source keeps that one text from being empty when the
// awkward text is.
void fill(Request &t, const std::string &text) {
    Request &r = t;
    r.source = text + "src";
    r.source_device = "[10.0.0.7]:5060";
    r.calling = text;
    r.calling_format = OSPC_NFORMAT_URL;
    r.called = std::nullopt;
    r.called_format = OSPC_NFORMAT_DISPLAYNAME; // kept although the number is NULL
    r.user = text;
    // The first id holds a zero byte and 255, so it is neither a C string nor UTF-8 and its length
    // has to survive. The second is empty and must come back as an id, not be dropped; describe()
    // would then lack one call_id line.
    r.call_ids = {{0, 1, 2, 255}, {}};
    r.numcallids = 2;
    r.preferred = {text, "[192.0.2.1]"};
    r.numdest_asked = 12;
    t.srcnid = text;
    t.destnid = std::nullopt;
    // A negative number in an enumeration field: the writer and the reader must both keep the
    // sign.
    t.protocols[OSPC_PROTTYPE_DESTINATION] = static_cast<OSPE_PROTOCOL_NAME>(-3);
    t.nprn = "";
    t.npcic = text;
    // Zero is a given value here, not an absent one. The optional keeps them apart, and describe()
    // writes 0 for this and null for the other.
    t.npdi = 0;
    t.sip_headers[OSPC_SIPHEADER_TO] = {true, OSPC_NFORMAT_URL, text};
    // Numbers without a word, within what their enumerations can hold.
    t.sip_headers[OSPC_SIPHEADER_PCI] = {true, static_cast<OSPE_NUMBER_FORMAT>(3), std::nullopt};
    t.diversion_user = text;
    t.user_agent = "";
    t.custom_info[3] = text;
    t.service_type = static_cast<OSPE_SERVICE>(7);
}

TEST(Wire, RequestRoundTripKeepsEveryField) {
    for (const std::string &text : kAwkwardTexts) {
        Request sent;
        fill(sent, text);
        const wire::Ids ids = wire::new_ids();
        const std::string body = wire::encode_authorisation_request(ids, sent);
        auto m = parsed(body);
        ASSERT_NE(m, nullptr) << body;
        EXPECT_EQ(m->ids(), ids);
        wire::AuthorisationRequest got;
        std::string why;
        ASSERT_TRUE(m->authorisation_request(&got, &why)) << why << "\n" << body;
        EXPECT_EQ(got.ids, ids);
        // Comparing descriptions covers presence as well as content: called and destnid were sent
        // as absent and nprn as empty, and each must come back as it was. The body goes into the
        // failure message so that a lost field can be traced to the writer or to the reader.
        EXPECT_EQ(describe(got.request), describe(sent)) << body;
    }
}

TEST(Wire, AKeptBodyAndIdsAreWrittenAsFreshOnes) {
    // One string and one pair of ids written over and over, as a thread's lookups write them:
    // each message as encode writes it anew, whatever the longer one before it left behind.
    std::string kept;
    // Both the ids and the string above live outside the loops on purpose. Declared inside, they
    // would start empty each time and there would be nothing left over to catch.
    wire::Ids ids;
    std::set<std::string> seen;
    for (const std::string &text : kAwkwardTexts) {
        // The full request goes first and the bare one second, so a short message is written over
        // a long one. If the writer did not cut the kept string, the tail of the full message
        // would still follow the bare one.
        for (bool full : {true, false}) {
            Request sent;
            sent.numdest_asked = 1;
            if (full) {
                fill(sent, text);
            }
            wire::new_ids(&ids);
            for (const std::string *id : {&ids.message, &ids.component}) {
                EXPECT_FALSE(id->empty());
                // Twenty digits is the length of the largest unsigned 64-bit number,
                // 18446744073709551615. The check is on the form only: digits, not empty, and no
                // longer than that.
                EXPECT_LE(id->size(), 20u) << *id;
                EXPECT_EQ(id->find_first_not_of("0123456789"), std::string::npos) << *id;
                // Both ids of a pair go into the one set, so a message id may not equal a
                // component id either. With ten texts, two passes each and two ids a pass, forty
                // different ids are expected.
                EXPECT_TRUE(seen.insert(*id).second) << "an id given twice: " << *id;
            }
            wire::encode_authorisation_request(ids, sent, &kept);
            EXPECT_EQ(kept, wire::encode_authorisation_request(ids, sent));
            wire::UsageIndication u;
            u.ids = ids;
            u.request = sent;
            // The same string is now handed to the other encoder, so what the request left in it
            // must not show in the indication. The overload that returns a new string gives the
            // expected text.
            wire::encode_usage_indication(u, &kept);
            EXPECT_EQ(kept, wire::encode_usage_indication(u));
        }
    }
}

TEST(Wire, UsageRoundTripGivesTheSameRecord) {
    for (const std::string &text : kAwkwardTexts) {
        wire::UsageIndication sent;
        fill(sent.request, text);
        Destination second;
        // The empty text is replaced because an address has to be there: RefusesMalformedFields
        // shows that an answer's destination without one is refused. The other fields may be empty
        // and keep the text as it is.
        second.address = text.empty() ? "x" : text;
        second.device = text;
        second.protocol = OSPC_PROTNAME_IAX;
        second.called = text;
        second.network_id = text;
        // Position 0 goes with a default Destination, the case where none is current; position 2
        // is the second of three. The id moves along with it, to UINT64_MAX and UINT64_MAX - 2, so
        // that both messages carry an id near the top of the range.
        for (size_t current : {size_t{0}, size_t{2}}) {
            sent.total = 3;
            sent.position = current;
            sent.destination = current != 0 ? second : Destination{};
            // Destinations are counted from 1 here, and index 0 is refused when read. So 1 and 3
            // are the first and the last of a total of 3, and the reason 0 on the last checks that
            // a zero is sent rather than taken for nothing.
            sent.failures = {{1, 31}, {3, 0}};
            sent.transaction_id = UINT64_MAX - current;
            osptk::Usage &s = sent.usage;
            // sent outlives this loop, so the usage is set back to its defaults before it is
            // filled. Otherwise a value from position 0 could stand in for one that the second
            // pass fails to set.
            s = {};
            s.role = osptk::RoleInfo{3, 0, 99};
            s.failure_reason = 0;
            s.provider_pdd = -1;
            s.src_audio = text;
            s.proxy_egress = "";
            s.cdr_folder = text;
            s.codecs[OSPC_CODEC_DESTINATION] = text;
            // The ends of the signed ranges, with INT64_MAX for the duration below. A writer or
            // reader that used a narrower or unsigned type on the way would change at least one of
            // them.
            s.octets[OSPC_SMETRIC_RTCP][OSPC_SDIR_SRCREP] = INT32_MIN;
            s.packets[OSPC_SMETRIC_RTP][OSPC_SDIR_DESTREP] = INT32_MAX;
            s.duration = INT64_MAX;
            s.start = -5;
            s.pdd_present = 0;
            s.pdd = 777; // not given, and still passed on as it was
            s.release = -16;
            s.conference_id = text;
            s.loss_packets_sent = -2;
            s.loss_fraction_received = 0;

            sent.ids = wire::new_ids();
            const std::string body = wire::encode_usage_indication(sent);
            auto m = parsed(body);
            ASSERT_NE(m, nullptr) << body;
            wire::UsageIndication got;
            std::string why;
            ASSERT_TRUE(m->usage_indication(&got, &why)) << why << "\n" << body;
            EXPECT_EQ(got.ids, sent.ids);
            EXPECT_EQ(osptk::usage_record(got), osptk::usage_record(sent)) << body;
            // The record and the request are compared separately, so a request field that the
            // usage record does not show is still checked.
            EXPECT_EQ(describe(got.request), describe(sent.request)) << body;
        }
    }
}

TEST(Wire, AnswerRoundTripKeepsEveryField) {
    for (const std::string &text : kAwkwardTexts) {
        wire::AuthorisationResponse sent;
        sent.ids = wire::new_ids();
        sent.status = {200, text, 0};
        sent.transaction_id = 1;
        Destination d;
        d.address = text.empty() ? "a" : text;
        d.protocol = OSPC_PROTNAME_UNDEFINED;
        d.calling = text;
        // Called is given as an empty text, while the second destination leaves it absent. The two
        // must come back different, and describe() shows them as nothing and as (req).
        d.called = "";
        d.time_limit = UINT32_MAX;
        d.network_id = text;
        d.cnam = text;
        d.rn = text;
        d.cic = "0";
        d.npdi = true;
        for (std::string &name : d.operator_names) {
            name = text + "op";
        }
        d.osp_enabled = OSPC_DOSP_UNKNOWN;
        d.device = text;
        // A bare destination follows the full one. If the reader kept one Destination between
        // elements without clearing it, the texts of the first would turn up in the second.
        sent.destinations = {d, Destination{}};
        sent.destinations[1].address = "b";
        auto m = parsed(wire::encode_authorisation_response(sent));
        ASSERT_NE(m, nullptr);
        wire::AuthorisationResponse got;
        std::string why;
        ASSERT_TRUE(m->authorisation_response(&got, &why)) << why;
        EXPECT_EQ(got.ids, sent.ids);
        EXPECT_EQ(got.status.description, text);
        EXPECT_EQ(got.transaction_id, 1u);
        ASSERT_EQ(got.destinations.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(describe(got.destinations[i]), describe(sent.destinations[i]));
        }

        // The confirmation is built with a code other than 200, a description that may be awkward
        // or empty, and an error number. Reading it must still succeed, since a refusal is a
        // proper answer.
        wire::UsageConfirmation refused{wire::new_ids(), {403, text, 55}};
        m = parsed(wire::encode_usage_confirmation(refused));
        ASSERT_NE(m, nullptr);
        wire::UsageConfirmation c;
        ASSERT_TRUE(m->usage_confirmation(&c, &why)) << why;
        EXPECT_EQ(c.ids, refused.ids);
        EXPECT_EQ(c.status.code, 403);
        EXPECT_EQ(c.status.description, text);
        EXPECT_EQ(c.status.error, 55);
    }
}

TEST(Wire, PlainTextsAreEscapedAndTheRestGoesAsBase64) {
    struct Case {
        std::string text;
        const char *written; // how it stands in the message, or null for Base64
    };
    // A CR has to be written as a reference: a parser folds CR LF and a lone CR to LF, so written
    // as they are, two characters would come back as one. The text with a zero byte is given its
    // length, 4, because a string made from the literal alone would stop at the zero.
    const Case cases[] = {
        {"a<b", "a&lt;b"},
        {"x&y", "x&amp;y"},
        {"\"q'", "&quot;q&apos;"},
        {"line\r\nnext", "line&#13;&#10;next"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {std::string("nul\x00", 4), nullptr},
        {"bell\x07", nullptr},
        {"\xe9t\xe9", nullptr}, // Latin-1, not UTF-8
    };
    for (const Case &c : cases) {
        Request t;
        t.numdest_asked = 1;
        t.user_agent = c.text;
        const std::string body = wire::encode_authorisation_request(wire::new_ids(), t);
        // The search leaves out the closing bracket of the tag, because a Base64 element has an
        // encoding attribute there. The piece cut out runs up to the end tag but not into it: for
        // a<b it is the start tag followed by a&lt;b.
        const size_t at = body.find("<z:UserAgent");
        ASSERT_NE(at, std::string::npos) << body;
        const std::string element = body.substr(at, body.find("</z:UserAgent>", at) - at);
        if (c.written != nullptr) {
            EXPECT_EQ(element, std::string("<z:UserAgent>") + c.written) << c.text;
        } else {
            EXPECT_NE(element.find("encoding=\"base64\""), std::string::npos) << element;
        }
        auto m = parsed(body);
        ASSERT_NE(m, nullptr);
        wire::AuthorisationRequest got;
        std::string why;
        ASSERT_TRUE(m->authorisation_request(&got, &why)) << why;
        // Whichever form was chosen, the reader must give back the original bytes, including the
        // Latin-1 text that is not valid UTF-8.
        EXPECT_EQ(got.request.user_agent, c.text);
    }
}

// ---- Malformed messages ---------------------------------------------------------------------

std::string with(std::string body, const std::string &from, const std::string &to) {
    // Only the first place where the text is found is changed, so a case that must change a start
    // tag and its end tag calls this twice. When the text is not there a failure is recorded and
    // the body comes back unchanged; without that, an edit to a fixture could leave a case testing
    // the unharmed message.
    size_t at = body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        body.replace(at, from.size(), to);
    }
    return body;
}

TEST(Wire, RefusesWhatIsNotAMessage) {
    const std::string request = fixture("authorisation_request.xml");
    // The two opening elements and twenty more make 22 levels, over the limit of 16 that the
    // refusal names. Nothing is closed, so the depth has to be reported when it is passed; a check
    // made only at the end would report an element left open instead.
    std::string deep = "<Message messageId=\"1\"><AuthorisationRequest componentId=\"2\">";
    for (int i = 0; i < 20; ++i) {
        deep += "<a>";
    }
    struct Case {
        const char *name;
        std::string body;
        const char *why;
    };
    // Each case should have just the fault it names, so that the reason given can be pinned down.
    // The one that is too long is one byte over the limit and holds only spaces: it must be
    // refused for its size before anyone notices that it has no element.
    const Case cases[] = {
        {"empty", "", "empty message"},
        {"not XML", "hello", "syntax error"},
        {"cut inside a tag", request.substr(0, request.find("<DeviceInfo") + 4), "unclosed token"},
        {"cut between elements", request.substr(0, request.find("</AuthorisationRequest>")),
         "no element found"},
        {"a DOCTYPE", "<!DOCTYPE m [<!ENTITY a \"aaaa\">]><Message messageId=\"1\">&a;</Message>",
         "DOCTYPE is not allowed"},
        {"another root", with(with(request, "<Message", "<Msg"), "</Message>", "</Msg>"),
         "root element"},
        {"no component", "<Message messageId=\"1\"><Other/></Message>", "no component"},
        {"two components",
         with(request, "</AuthorisationRequest>",
              "</AuthorisationRequest><UsageConfirmation componentId=\"3\"/>"),
         "more than one component"},
        {"no messageId", with(request, "messageId=\"1001\"", ""), "messageId"},
        {"no componentId", with(request, "componentId=\"2001\"", ""), "componentId"},
        {"too deep", deep, "nested deeper"},
        {"too long", std::string(wire::kMaxMessageBytes + 1, ' '), "larger than"},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(wire::Message::parse(c.body, &why), nullptr) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

TEST(Wire, RefusesMalformedFields) {
    const std::string request = fixture("authorisation_request.xml");
    const std::string response = fixture("authorisation_response.xml");
    const std::string usage = fixture("usage_indication.xml");
    const std::string confirmation = fixture("usage_confirmation.xml");
    struct Case {
        const char *name;
        std::string body;
        wire::Kind read_as;
        const char *why;
    };
    // An element is taken away by renaming both of its tags or by cutting it out whole, which
    // leaves the XML well formed and moves the fault to the reading of the fields. The id past 64
    // bits is 18446744073709551616, one more than UINT64_MAX, and must be refused rather than wrap
    // to 0.
    const Case cases[] = {
        {"no MaximumDestinations",
         with(request, "<MaximumDestinations>5</MaximumDestinations>", ""),
         wire::Kind::AuthorisationRequest, "MaximumDestinations"},
        {"no destination wanted", with(request, ">5</Max", ">0</Max"),
         wire::Kind::AuthorisationRequest, "MaximumDestinations"},
        {"a protocol word unknown", with(request, ">sip</z:Protocol>", ">sipx</z:Protocol>"),
         wire::Kind::AuthorisationRequest, "bad Protocol 'sipx'"},
        {"a protocol type out of range", with(request, "type=\"source\">sip", "type=\"3\">sip"),
         wire::Kind::AuthorisationRequest, "out of range"},
        {"a custom info past the last", with(request, "index=\"7\"", "index=\"8\""),
         wire::Kind::AuthorisationRequest, "CustomInfo"},
        {"bad Base64", with(request, "c2V2ZW4BAg==", "c2V2ZW4BAg="),
         wire::Kind::AuthorisationRequest, "bad base64"},
        {"an unknown number format", with(request, "format=\"display\"", "format=\"morse\""),
         wire::Kind::AuthorisationRequest, "bad format 'morse'"},
        {"a number format the type cannot hold",
         with(request, "format=\"display\"", "format=\"9\""), wire::Kind::AuthorisationRequest,
         "number format 9 out of range"},

        {"no Status", with(with(response, "<Status>", "<Stat>"), "</Status>", "</Stat>"),
         wire::Kind::AuthorisationResponse, "no Status"},
        {"a success without TransactionId",
         with(response, "<TransactionId>18446744073709551615</TransactionId>", ""),
         wire::Kind::AuthorisationResponse, "TransactionId"},
        {"a TransactionId past 64 bits", with(response, "551615<", "551616<"),
         wire::Kind::AuthorisationResponse, "bad number"},
        {"a destination without address",
         with(response, "<DestinationSignalAddress>[192.0.2.10]:5060</DestinationSignalAddress>",
              ""),
         wire::Kind::AuthorisationResponse, "DestinationSignalAddress"},
        {"a time limit not a number", with(response, "<Amount>3600", "<Amount>1h"),
         wire::Kind::AuthorisationResponse, "bad number"},
        {"no UsageDetail",
         with(with(usage, "<UsageDetail>", "<Detail>"), "</UsageDetail>", "</Detail>"),
         wire::Kind::UsageIndication, "no UsageDetail"},
        {"a Position past the Total", with(usage, "<z:Position>2", "<z:Position>3"),
         wire::Kind::UsageIndication, "Position past the Total"},
        {"a failure of no destination", with(usage, "index=\"1\">31", "index=\"0\">31"),
         wire::Kind::UsageIndication, "DestinationFailure"},
        {"no TransactionId in a report",
         with(usage, "<TransactionId>1718032000123456789</TransactionId>", ""),
         wire::Kind::UsageIndication, "TransactionId"},
        {"a request read as an answer", request, wire::Kind::AuthorisationResponse,
         "AuthorisationRequest where a AuthorisationResponse"},
        {"a confirmation read as an answer", confirmation, wire::Kind::AuthorisationResponse,
         "UsageConfirmation where"},
        {"an answer read as a confirmation", response, wire::Kind::UsageConfirmation,
         "AuthorisationResponse where"},
    };
    for (const Case &c : cases) {
        std::string why;
        auto m = wire::Message::parse(c.body, &why);
        // Parsing has to succeed: these faults lie in the meaning of the fields and are found by
        // the typed readers. A body refused here would mean that the case tests the wrong layer.
        ASSERT_NE(m, nullptr) << c.name << ": " << why;
        wire::AuthorisationRequest q;
        wire::UsageIndication ui;
        wire::AuthorisationResponse r;
        wire::UsageConfirmation u;
        // Starting from true makes a kind that the switch does not handle fail the check below,
        // rather than pass as a refusal nobody made.
        bool ok = true;
        switch (c.read_as) {
        case wire::Kind::AuthorisationRequest:
            ok = m->authorisation_request(&q, &why);
            break;
        case wire::Kind::UsageIndication:
            ok = m->usage_indication(&ui, &why);
            break;
        case wire::Kind::AuthorisationResponse:
            ok = m->authorisation_response(&r, &why);
            break;
        case wire::Kind::UsageConfirmation:
            ok = m->usage_confirmation(&u, &why);
            break;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

TEST(Wire, NamesAreReadByTheirNamespaceNotTheirPrefix) {
    const std::string request = fixture("authorisation_request.xml");
    std::string ext = with(request, "xmlns:z=", "xmlns:ext=");
    // The declaration was changed by itself just above because it reads z= and not z:, so this
    // loop would miss it. The loop ends because the text put in, ext:, holds no z: of its own.
    // Start tags, end tags and attributes are all changed, so the body stays well formed under the
    // new prefix.
    for (size_t at; (at = ext.find("z:")) != std::string::npos;) {
        ext.replace(at, 2, "ext:");
    }
    std::string why;
    struct Case {
        const char *name;
        std::string body;
        std::function<void(Request &)> change; // from the fixture's request
    };
    // Each change says what the reader should lose. A name moved to another namespace is unknown
    // and leaves its field unset. An attribute without a prefix belongs to no namespace, so a
    // plain null is passed over and the header's value reads as an empty text instead of none.
    const Case cases[] = {
        {"another prefix for our namespace", ext, [](Request &) {}},
        {"our namespace as the default",
         with(request, "<z:UserAgent>Qorix/1</z:UserAgent>",
              "<UserAgent xmlns=\"urn:zelkor:osp:1\">Qorix/1</UserAgent>"),
         [](Request &) {}},
        {"our prefix bound again to another namespace",
         with(request, "<z:UserAgent>", "<z:UserAgent xmlns:z=\"urn:example:other\">"),
         [](Request &t) { t.user_agent.reset(); }},
        {"a standard name in a default namespace",
         with(request, "<Service>", "<Service xmlns=\"urn:example:other\">"),
         [](Request &t) { t.service_type.reset(); }},
        {"an unprefixed attribute is not ours",
         with(request, "format=\"e164\" z:null=\"true\"", "format=\"e164\" null=\"true\""),
         [](Request &t) { t.sip_headers[OSPC_SIPHEADER_RPID].value = ""; }},
    };
    for (const Case &c : cases) {
        auto m = parsed(c.body);
        ASSERT_NE(m, nullptr) << c.name;
        wire::AuthorisationRequest got;
        ASSERT_TRUE(m->authorisation_request(&got, &why)) << c.name << ": " << why;
        wire::AuthorisationRequest want;
        // The expected request is read anew for each case, because change() alters it and the next
        // case must start from the fixture as it is.
        ASSERT_TRUE(parsed(request)->authorisation_request(&want, &why));
        c.change(want.request);
        EXPECT_EQ(describe(got.request), describe(want.request)) << c.name;
    }
    struct Refused {
        const char *name;
        std::string body;
        const char *why;
    };
    // These are refused by parse() itself, before a kind is asked for. In the second case the
    // declaration moves from the root to one element, so names outside that element lose their
    // binding. In the last, z and ext are bound to the same namespace, so z:null and ext:null are
    // one attribute given twice although they are spelled differently.
    const Refused refused[] = {
        {"an unbound prefix", with(request, " xmlns:z=\"urn:zelkor:osp:1\"", ""), "unbound"},
        {"a binding used outside its element",
         with(with(ext, " xmlns:ext=\"urn:zelkor:osp:1\"", ""), "<ext:User>",
              "<ext:User xmlns:ext=\"urn:zelkor:osp:1\">"),
         "unbound"},
        {"a prefix undeclared", with(request, "<z:User>", "<z:User xmlns:z=\"\">"), "undeclared"},
        {"the xmlns prefix declared", with(request, "<z:User>", "<z:User xmlns:xmlns=\"urn:x\">"),
         "reserved"},
        {"not a qualified name", with(request, "<z:User>alice</z:User>", "<z:a:b/>"),
         "not a qualified name"},
        {"one attribute under two prefixes",
         with(with(request, " xmlns:z=", " xmlns:ext=\"urn:zelkor:osp:1\" xmlns:z="),
              "z:null=\"true\"", "z:null=\"true\" ext:null=\"true\""),
         "given twice"},
    };
    for (const Refused &c : refused) {
        EXPECT_EQ(wire::Message::parse(c.body, &why), nullptr) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// An element of tens of thousands of attributes or namespace declarations, within the size a
// message may have, is read as one of a few is: taken with what it carries, or refused in the
// same words at the line of the first fault. Each attribute here is on a line of its own, so the
// line names the attribute that is refused.
TEST(Wire, ManyAttributesAndDeclarationsAreReadAsAFewAre) {
    const std::string request = fixture("authorisation_request.xml");
    const std::string tag = "<AuthorisationRequest componentId=\"2001\"";
    const std::string root = "<Message messageId=\"1001\"";
    // For example, before as a newline and a, count 3 and after as ="" gives a0, a1 and a2, each
    // on its own line. The line end comes first, so the first attribute already stands on the line
    // after the tag it is added to.
    auto numbered = [](const char *before, size_t count, const char *after) {
        std::string out;
        for (size_t i = 0; i < count; ++i) {
            out += before + std::to_string(i) + after;
        }
        return out;
    };
    // The line number, counted from 1: one more than the line ends before the place where the text
    // is first found. The expected lines are worked out from the body this way, so they follow
    // when a fixture gains or loses a line.
    auto line_of = [](const std::string &body, const std::string &text) {
        const size_t at = body.find(text);
        EXPECT_NE(at, std::string::npos) << text;
        return 1 + std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    };
    // The request's component with these attributes after its componentId.
    auto attributes = [&](const std::string &more) { return with(request, tag, tag + more); };
    const std::string many = numbered("\n a", 60000, "=\"\"");
    const std::string declared = numbered("\n xmlns:p", 30000, "=\"u\"");
    // These twenty are separated by spaces and add no lines, and none of them is bound to our
    // namespace. They surround the binding of z, so that finding it depends on the prefix and not
    // on its place among the others.
    const std::string few_declared = numbered(" xmlns:q", 20, "=\"urn:example:other\"");

    wire::AuthorisationRequest want;
    std::string why;
    ASSERT_TRUE(parsed(request)->authorisation_request(&want, &why)) << why;
    struct Taken {
        const char *name;
        std::string body;
        std::function<void(Request &)> change; // from the fixture's request
    };
    const Taken taken[] = {
        {"60000 attributes", attributes(many), [](Request &) {}},
        {"30000 prefixes declared and each used by an attribute",
         with(attributes(numbered("\n p", 30000, ":type=\"x\"")), root, root + declared),
         [](Request &) {}},
        {"our prefix bound again on a child among many bindings, and back after it",
         with(with(request, root, root + few_declared), "<z:UserAgent>",
              "<z:UserAgent xmlns:z=\"urn:example:other\">"),
         [](Request &t) { t.user_agent.reset(); }},
        {"our prefix declared first of many",
         with(request, "xmlns:z=\"urn:zelkor:osp:1\"",
              "xmlns:z=\"urn:zelkor:osp:1\"" + few_declared),
         [](Request &) {}},
    };
    for (const Taken &c : taken) {
        // A body over the size limit would be refused for its length and never reach the code
        // under test, so a larger count needs this to hold.
        ASSERT_LE(c.body.size(), wire::kMaxMessageBytes) << c.name;
        auto m = parsed(c.body);
        wire::AuthorisationRequest got;
        if (m == nullptr || !m->authorisation_request(&got, &why)) {
            // A failure here moves on to the next case instead of ending the test, and it gives
            // the name and the reason without the body, which holds tens of thousands of lines.
            ADD_FAILURE() << c.name << ": " << why;
            continue;
        }
        Request expected = want.request;
        c.change(expected);
        EXPECT_EQ(describe(got.request), describe(expected)) << c.name;
    }

    // Attribute a0 is on line first, and the attribute numbered i on line first + i. The 60000 of
    // them end with a59999 on first + 59999, so whatever is appended starts on first + 60000, the
    // line the refusals below expect.
    const long first = line_of(request, tag) + 1; // the line of a0
    const std::string unbound =
        with(with(request, root, root + declared), "<Timestamp>", "<q:x/><Timestamp>");
    // The prefix y is bound on one empty element and used again on a sibling after it. The binding
    // ends with the element that declares it, so the second use must be refused, however many
    // other bindings are still in force.
    const std::string outside = with(with(request, root, root + few_declared), "alice</z:User>",
                                     "<y:x xmlns:y=\"u\"/>alice<y:x/></z:User>");
    struct Refused {
        const char *name;
        std::string body;
        std::string why;
    };
    // With a9 and then a10 repeated, the answer must be the line of a9: a check that sorts the
    // names and stops at the first equal pair would find a10 instead. For the prefixes, p0 stands
    // one line below the root tag and p29999 on the 30000th, so the second p0 is 30001 lines below
    // it.
    const Refused refused[] = {
        {"60000 attributes, the last a repeat of the first", attributes(many + "\n a0=\"\""),
         "line " + std::to_string(first + 60000) + ": duplicate attribute"},
        // a9 repeats first in the document, a10 first in the order of names.
        {"the first repeat in the document is named", attributes(many + "\n a9=\"\"\n a10=\"\""),
         "line " + std::to_string(first + 60000) + ": duplicate attribute"},
        {"a name repeated twice, and another once after it",
         attributes(many + "\n a59999=\"\"\n a59999=\"\"\n a1=\"\""),
         "line " + std::to_string(first + 60000) + ": duplicate attribute"},
        {"a prefix declared twice among many",
         with(request, root, root + declared + "\n xmlns:p0=\"v\""),
         "line " + std::to_string(line_of(request, root) + 30001) + ": duplicate attribute"},
        {"a prefix unbound among 30000 bound", unbound,
         "line " + std::to_string(line_of(unbound, "<q:x/>")) + ": the prefix 'q' is unbound"},
        {"a binding used outside its element among many", outside,
         "line " + std::to_string(line_of(outside, "<y:x/>")) + ": the prefix 'y' is unbound"},
    };
    for (const Refused &c : refused) {
        ASSERT_LE(c.body.size(), wire::kMaxMessageBytes) << c.name;
        EXPECT_EQ(wire::Message::parse(c.body, &why), nullptr) << c.name;
        // The whole message is compared, not a part of it as in the tests above, since the line
        // number is what a faster check for repeats could get wrong.
        EXPECT_EQ(why, c.why) << c.name;
    }
}

// A body of elements, attributes and texts only (no comment, reference or CR: what servers
// send, and what the reader's faster paths see) reads as the same body with a comment after its
// root, and what is wrong in it is refused in the words and at the line of the first fault.
TEST(Wire, ABodyOfElementsAndTextsOnlyReadsAndIsRefusedAsAnyOther) {
    const std::string plain = with(fixture("usage_confirmation.xml"),
                                   "<!-- A usage confirmation written by hand. -->\n", "");
    // Gives the reason for a refusal, or an empty string when the body was read, and writes to out
    // only in that second case. On success the four values are joined with slashes, such as
    // 1002/2002/200/success, so one comparison covers both ids and the status.
    auto read = [](const std::string &body, std::string *out) {
        std::string why;
        auto m = wire::Message::parse(body, &why);
        wire::UsageConfirmation u;
        if (m == nullptr || !m->usage_confirmation(&u, &why)) {
            return why;
        }
        *out = u.ids.message + "/" + u.ids.component + "/" + std::to_string(u.status.code) + "/" +
               u.status.description;
        return std::string();
    };
    struct Taken {
        const char *name;
        std::string body;
        const char *want;
    };
    // XML turns a tab or a line end inside an attribute value into a space, so the messageId
    // written with both reads as 10 0 2. Text split by a child element is joined again: suc and
    // cess give success.
    const Taken taken[] = {
        {"as written", plain, "1002/2002/200/success"},
        {"white space in a value", with(plain, "\"1002\"", "\"10\t0\n2\""),
         "10 0 2/2002/200/success"},
        {"single quotes and spaces around =",
         with(plain, "messageId=\"1002\"", "messageId = '1002'"), "1002/2002/200/success"},
        {"an empty element with a space", with(plain, "<Code>", "<z:Extra a=\"1\" /><Code>"),
         "1002/2002/200/success"},
        {"pieces around a child", with(plain, ">success<", ">suc<Extra></Extra >cess<"),
         "1002/2002/200/success"},
        {"text beyond ASCII", with(plain, ">success<", ">\xc3\xa9t\xc3\xa9<"),
         "1002/2002/200/\xc3\xa9t\xc3\xa9"},
        {"no declaration", plain.substr(plain.find('\n') + 1), "1002/2002/200/success"},
        {"a PI after the declaration", with(plain, "<Code>", "<?pi x?><Code>"),
         "1002/2002/200/success"},
        {"an empty version alone in the declaration",
         with(plain, "version=\"1.0\" encoding=\"UTF-8\"", "version=''"), "1002/2002/200/success"},
    };
    for (const Taken &c : taken) {
        std::string got;
        std::string full; // the same body with a comment after the root
        EXPECT_EQ(read(c.body, &got), "") << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        // The empty comment after the root changes nothing in the meaning, but it takes the body
        // out of the plain form described above. Both readings must agree, so a difference between
        // the faster and the general path shows up here.
        EXPECT_EQ(read(c.body + "<!---->", &full), "") << c.name;
        EXPECT_EQ(full, got) << c.name;
    }
    std::string deep = plain;
    // Each pass wraps Code in one more element and closes it again, so the body stays well formed
    // and its depth is the only fault. Fifteen of them within Message and its component already
    // make 17 levels, one over the limit.
    for (int i = 0; i < 15; ++i) {
        deep = with(deep, "<Code>", "<a><Code>");
        deep = with(deep, "</Code>", "</Code></a>");
    }
    struct Refused {
        const char *name;
        std::string body;
        const char *why;
    };
    const Refused refused[] = {
        {"no space between attributes", with(plain, "\" xmlns", "\"xmlns"),
         "line 2: not well-formed (invalid token)"},
        {"a value without quotes", with(plain, "\"2002\"", "2002"),
         "line 3: not well-formed (invalid token)"},
        {"an attribute without a value", with(plain, "componentId=\"2002\"", "componentId"),
         "line 3: not well-formed (invalid token)"},
        {"an end tag longer than its element", with(plain, "</Code>", "</Codes>"),
         "line 6: mismatched tag"},
        {"an end tag shorter than its element", with(plain, "</Code>", "</Cod>"),
         "line 6: mismatched tag"},
        {"an end tag with nothing open", plain + "</Message>", "line 11: mismatched tag"},
        {"the root not closed", with(plain, "</Message>", ""), "line 10: no element found"},
        {"a tag cut at the end", with(plain, "</Message>\n", "</Message"),
         "line 10: unclosed token"},
        {"a second root", plain + "<Message/>", "line 11: junk after document element"},
        {"text after the root", plain + "x", "line 11: junk after document element"},
        {"an unbound prefix", with(plain, "<Code>", "<y:Extra/><Code>"),
         "line 6: the prefix 'y' is unbound"},
        {"an attribute given twice",
         with(plain, "componentId=\"2002\"", "componentId=\"2\" componentId=\"3\""),
         "line 3: duplicate attribute"},
        {"< in a value", with(plain, "\"2002\"", "\"2<02\""),
         "line 3: not well-formed (invalid token)"},
        {"elements nested deeper than 16", deep, "line 6: elements nested deeper than 16"},
        {"a second declaration", with(plain, "<Code>", "<?xml version=\"1.0\"?><Code>"),
         "line 6: not well-formed (invalid token)"},
        {"a declaration cut short", with(plain, "?>", ""),
         "line 1: XML declaration not well-formed"},
        {"a declaration closed as an element, a PI after it",
         with(with(plain, "\"UTF-8\"?>", "\"UTF-8\"/>"), "<Code>", "<?pi x?><Code>"),
         "line 1: XML declaration not well-formed"},
        {"a declaration with more after its values", with(plain, "\"UTF-8\"?>", "\"UTF-8\" x?>"),
         "line 1: XML declaration not well-formed"},
    };
    for (const Refused &c : refused) {
        std::string got;
        EXPECT_EQ(read(c.body, &got), c.why) << c.name;
    }
}

// ospd names its store in its answers; an answer without it (an older server's, as the
// hand-written fixtures are) reads as naming none, and so does one whose identity is not a word
// of letters and digits.
TEST(Wire, AnAnswerNamesItsStoreOrNone) {
    const std::string id = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        const char *name;
        std::string element; // put after </Status>
        std::string store;   // read
    };
    // The name counts only in our namespace, under whatever prefix. An identity that is malformed,
    // empty or too long is not an error: the message is still read and the store comes back empty,
    // just as when the element is absent.
    const Case cases[] = {
        {"none", "", ""},
        {"ours", "<z:StoreIdentity>" + id + "</z:StoreIdentity>", id},
        {"another prefix of our namespace",
         "<q:StoreIdentity xmlns:q=\"urn:zelkor:osp:1\">" + id + "</q:StoreIdentity>", id},
        {"in no namespace", "<StoreIdentity>" + id + "</StoreIdentity>", ""},
        {"not a word", "<z:StoreIdentity>ab cd</z:StoreIdentity>", ""},
        {"too long", "<z:StoreIdentity>" + std::string(65, 'a') + "</z:StoreIdentity>", ""},
        {"empty", "<z:StoreIdentity/>", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto m = parsed(
            with(fixture("authorisation_response.xml"), "</Status>", "</Status>" + c.element));
        ASSERT_NE(m, nullptr);
        wire::AuthorisationResponse r;
        // Filled beforehand so that the reader has to clear it. If it only wrote the field when
        // the element is there, an answer without a store would keep the one from the answer read
        // before into the same object.
        r.store = "left over";
        ASSERT_TRUE(m->authorisation_response(&r, &why)) << why;
        EXPECT_EQ(r.store, c.store);
        EXPECT_EQ(r.destinations.size(), 3u);
        m = parsed(with(fixture("usage_confirmation.xml"), "</Status>", "</Status>" + c.element));
        ASSERT_NE(m, nullptr);
        wire::UsageConfirmation u;
        u.store = "left over";
        ASSERT_TRUE(m->usage_confirmation(&u, &why)) << why;
        EXPECT_EQ(u.store, c.store);
        EXPECT_EQ(u.status.code, 200);
    }
    // Written after the status, and read back.
    wire::AuthorisationResponse sent{wire::new_ids(), {403, "refused", 13080}, 0, {}, id};
    const std::string body = wire::encode_authorisation_response(sent);
    // The store is written even in a refusal, and directly after the status. Going through the
    // encoder checks the place and the namespace prefix, which reading the message back would not
    // show.
    EXPECT_NE(body.find("</Status><z:StoreIdentity>" + id + "</z:StoreIdentity>"),
              std::string::npos)
        << body;
    wire::AuthorisationResponse got;
    std::string why;
    auto m = parsed(body);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->authorisation_response(&got, &why)) << why;
    EXPECT_EQ(got.store, id);
    wire::UsageConfirmation confirmed{wire::new_ids(), {200, "success", 0}, id};
    m = parsed(wire::encode_usage_confirmation(confirmed));
    ASSERT_NE(m, nullptr);
    wire::UsageConfirmation c;
    ASSERT_TRUE(m->usage_confirmation(&c, &why)) << why;
    EXPECT_EQ(c.store, id);
}

// A child of fork makes ids of its own from then on, not its parent's again: its thread's
// generator, copied with the parent's state, is seeded afresh.
TEST(Wire, IdsMadeAfterAForkDifferFromTheParents) {
    // Without this first call the generator would be made separately in the parent and the child
    // after the fork, and the test would pass without trying the case it is for.
    wire::new_ids(); // this thread's generator is made before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int kIds = 64;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child only makes ids and writes them to the pipe. It must not use the test macros or
    // return, because it is a copy of the whole test program and would go on to run the remaining
    // tests a second time.
    if (child == 0) {
        close(fds[0]);
        std::string out;
        for (int i = 0; i < kIds; ++i) {
            const wire::Ids ids = wire::new_ids();
            out += ids.message + "\n" + ids.component + "\n";
        }
        // One write is enough: 128 ids of at most 20 digits and a line end each come to 2688
        // bytes, which a pipe takes without waiting for a reader. A short or failed write turns
        // into exit status 1, which the parent checks.
        const bool written =
            write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        // _exit leaves at once, without running exit handlers or flushing the output buffers
        // copied from the parent, which would otherwise be printed twice.
        _exit(written ? 0 : 1);
    }
    // The parent has to close its own copy of the writing end before it reads. While any copy is
    // open, read() waits for more data instead of returning 0, and the loop below would never end.
    close(fds[1]);
    std::set<std::string> parents;
    for (int i = 0; i < kIds; ++i) {
        const wire::Ids ids = wire::new_ids();
        parents.insert(ids.message);
        parents.insert(ids.component);
    }
    std::string heard;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        heard.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = -1;
    // The child is waited for only after the pipe has been read to its end, and its status must be
    // a normal exit with 0. This also keeps it from staying behind as a zombie process.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::istringstream lines(heard);
    int childs = 0;
    for (std::string id; std::getline(lines, id); ++childs) {
        EXPECT_EQ(parents.count(id), 0u) << id << " made by both";
    }
    // The count guards the loop above, which would find no clash in an empty or cut output. The
    // set must hold 128 as well, so the parent's own ids do not repeat among themselves.
    EXPECT_EQ(childs, 2 * kIds);
    EXPECT_EQ(parents.size(), 2u * kIds);
}

TEST(Wire, UnknownElementsAndAttributesAreIgnored) {
    // A newer peer may add fields: what this one does not know it passes over.
    std::string body = with(fixture("authorisation_response.xml"), "<TransactionId>",
                            "<Extra a=\"1\"><More/></Extra><z:Later>x</z:Later><TransactionId>");
    // An unknown attribute on a known element must not disturb its value. The other additions are
    // an unknown element with a child and an unknown name in our own namespace, so belonging to
    // that namespace is not by itself a reason for a refusal.
    body = with(body, "<DestinationProtocol>sip", "<DestinationProtocol note=\"n\">sip");
    auto m = parsed(body);
    ASSERT_NE(m, nullptr);
    wire::AuthorisationResponse r;
    std::string why;
    ASSERT_TRUE(m->authorisation_response(&r, &why)) << why;
    EXPECT_EQ(r.destinations.size(), 3u);
    EXPECT_EQ(r.transaction_id, UINT64_MAX);
}

} // namespace

// A text as XML means it: references replaced, line ends folded, CDATA as it is, the pieces a
// comment splits joined; and what XML does not allow refused, in expat's words.
TEST(Wire, ReadsTextsAsXmlMeansThemAndRefusesWhatItForbids) {
    const std::string confirmation = fixture("usage_confirmation.xml");
    auto described = [&](const std::string &description) {
        return with(confirmation, "<Description>success</Description>",
                    "<Description>" + description + "</Description>");
    };
    struct Taken {
        const char *name;
        std::string description;
        std::string want;
    };
    // Line ends are folded inside CDATA too, although nothing else is changed there: CR LF becomes
    // one LF, while the markup characters stay as they are. The reference to 10FFFF is the last
    // code point of Unicode and comes out as four bytes of UTF-8; one more is refused below.
    const Taken taken[] = {
        {"predefined entities", "&lt;a&gt; &amp; &quot;&apos;", "<a> & \"'"},
        {"character references", "&#65;&#x42;&#x10FFFF;", "AB\xf4\x8f\xbf\xbf"},
        {"line ends", "a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"CDATA", "x<![CDATA[<&>\r\n]]>y", "x<&>\ny"},
        {"pieces around a comment", "suc<!-- c -->cess", "success"},
        {"pieces around a child", "suc<Extra/>cess", "success"},
    };
    for (const Taken &c : taken) {
        auto m = parsed(described(c.description));
        ASSERT_NE(m, nullptr) << c.name;
        wire::UsageConfirmation u;
        std::string why;
        ASSERT_TRUE(m->usage_confirmation(&u, &why)) << c.name << ": " << why;
        EXPECT_EQ(u.status.description, c.want) << c.name;
    }
    struct Refused {
        const char *name;
        std::string body;
        const char *why;
    };
    // For the DOCTYPE, the first 39 characters of the fixture are dropped: the XML declaration of
    // 38 and its line end. A declaration left after the DOCTYPE would be a fault of its own, as
    // the case of a declaration that is not first shows.
    const Refused refused[] = {
        {"an entity not declared", described("&nbsp;"), "line 8: undefined entity"},
        {"a reference to no character", described("&#0;"), "reference to invalid character"},
        {"a reference past Unicode", described("&#x110000;"), "reference to invalid character"},
        {"a bare ampersand", described("a & b"), "not well-formed (invalid token)"},
        {"a control character", described("a\x01"), "line 8: not well-formed (invalid token)"},
        {"bytes that are not UTF-8", described("\xc3("), "not well-formed (invalid token)"},
        {"a cut character at the end", confirmation + "\xe2\x82", "partial character"},
        {"]]> in a text", described("a]]>b"), "not well-formed (invalid token)"},
        {"< in a value", with(confirmation, "messageId=\"1002\"", "messageId=\"1<2\""),
         "line 3: not well-formed (invalid token)"},
        {"an attribute given twice",
         with(confirmation, "messageId=\"1002\"", "messageId=\"1002\" messageId=\"1003\""),
         "duplicate attribute"},
        {"a second root", confirmation + "<Message/>", "junk after document element"},
        {"text after the root", confirmation + "x", "junk after document element"},
        {"text before the root", "x" + confirmation, "syntax error"},
        {"a declaration not first", "\n" + confirmation, "not at start of entity"},
        {"a mismatched end tag", with(confirmation, "</Status>", "</Statu>"), "mismatched tag"},
        {"a name beyond ASCII", described("<\xc3\xa9/>"), "a name that is not ASCII"},
        {"an entity bomb behind a DOCTYPE",
         "<!DOCTYPE m [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>" + confirmation.substr(39),
         "line 1: a DOCTYPE is not allowed"},
    };
    for (const Refused &c : refused) {
        std::string why;
        EXPECT_EQ(wire::Message::parse(c.body, &why), nullptr) << c.name;
        // Only a part of the reason is compared, so the cases that name a line check the place as
        // well, and the others just the kind of fault.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}
