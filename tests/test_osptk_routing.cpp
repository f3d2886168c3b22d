// The OSP toolkit's authorisation request, destination list and route tables, against the real
// toolkit. Route tables come from tests/fixtures/osptk/, or are written to a temporary folder
// when each case is a table of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "comm_errors.h"
#include "osptk_test.h"
#include "scratch_dir.h"
#include "toolkit_log.h"

namespace {

namespace fs = std::filesystem;

// Goes into handle and int out arguments before a call. A test that finds it unchanged afterwards
// knows the call wrote nothing, which a start value of 0 could not show, since 0 is also what
// several calls write on success.
constexpr int32_t kSentinel = -12345;
// The same idea for unsigned out arguments. After a request that was made, detaillogsize must be
// 0; after one refused for its arguments or handle it must still hold this value.
constexpr unsigned kUnset = 0xDEADBEEF;
// Text buffers are filled with this before a call. No text the tests expect begins with it, so a
// buffer whose first byte is still '#' was not written, not even with an empty text, which would
// have put a terminator there.
constexpr char kFill = '#';

std::string fixture(const char *name) {
    return std::string(ZELKOR_FIXTURES) + "/osptk/" + name;
}

// Gives the form with no slashes after the scheme; the other accepted forms are tried in
// TablePathsAbsoluteAndRelative. A relative path would be looked up under QORIX_CONF_DIR, one
// reason why the fixture clears that variable before each test.
std::string table_url(const char *name) {
    return "file:" + fixture(name);
}

// A provider on the service points given, every other argument one that passes.
int make_provider(const std::vector<std::string> &urls, OSPTPROVHANDLE *out) {
    // The array and the texts it points to are only sure to live until this call returns: many
    // callers pass a temporary vector. Requests made later on the provider therefore also prove
    // that the toolkit does not go on reading these pointers.
    std::vector<const char *> ptrs;
    for (const std::string &u : urls) {
        ptrs.push_back(u.c_str());
    }
    // The toolkit's code is handed back unchecked because several tests want a refusal. Those
    // start *out at kSentinel and can then see whether the refused call wrote a handle.
    return OSPPProviderNew(static_cast<unsigned>(ptrs.size()), ptrs.data(), nullptr, nullptr,
                           nullptr, nullptr, 0, nullptr, 1, 300, 20, 60, 0, 2, 10000, nullptr,
                           nullptr, out);
}

std::string text_or_absent(const std::optional<std::string> &t) {
    // The quotes keep an empty text apart from an absent one: "" prints as '' and nullopt as
    // (absent). Without them describe could not show a call that turned one into the other.
    return t ? "'" + *t + "'" : "(absent)";
}

// The whole read-back as text: compared before and after a call that must change nothing, and
// shown when it differs.
std::string describe(OSPTTRANHANDLE t) {
    osptk_test_transaction i{};
    // A deleted or made-up handle gives this fixed text instead of a failure, so
    // DestinationCallsOutOfOrder can compare before and after for such handles with the same code
    // as for live ones.
    if (!osptk_test_transaction_info(t, &i)) {
        return "(no transaction)";
    }
    std::ostringstream o;
    o << "provider " << i.provider << " srcnid " << text_or_absent(i.srcnid) << " destnid "
      << text_or_absent(i.destnid) << " protocols";
    for (const auto &p : i.protocols) {
        o << ' ' << (p ? std::to_string(*p) : "-");
    }
    // Optional numbers print as "-" when absent, so an npdi of 0 that was set differs from one
    // that was not. A field added to the read-back has to be added here too, or the tests that
    // compare two descriptions will not notice it changing.
    o << " nprn " << text_or_absent(i.nprn) << " npcic " << text_or_absent(i.npcic) << " npdi "
      << (i.npdi ? std::to_string(*i.npdi) : "-") << " sip";
    for (const osptk_test_sip_header &h : i.sip_headers) {
        o << " [" << h.set << ',' << h.format << ',' << text_or_absent(h.value) << ']';
    }
    o << " diversion " << text_or_absent(i.diversion_user) << '@'
      << text_or_absent(i.diversion_host) << " ua " << text_or_absent(i.user_agent) << " custom";
    for (const auto &c : i.custom_info) {
        o << ' ' << text_or_absent(c);
    }
    // Call ids and preferred destinations go in as counts, the call ids twice: the count the
    // transaction keeps and the number of entries read back. RequestKeepsCopiesOfItsArguments is
    // the test that compares their contents.
    o << " service " << (i.service_type ? std::to_string(*i.service_type) : "-") << " requested "
      << i.requested << " source " << text_or_absent(i.source) << " device "
      << text_or_absent(i.source_device) << " calling " << text_or_absent(i.calling) << '/'
      << i.calling_format << " called " << text_or_absent(i.called) << '/' << i.called_format
      << " user " << text_or_absent(i.user) << " callids " << i.numcallids << ':'
      << i.call_ids.size() << " preferred " << i.preferred.size() << " asked " << i.numdest_asked
      << " authorised " << i.authorised << " id " << i.transaction_id << " report "
      << i.route_report_error << " dests " << i.destinations << " current " << i.current_destination
      << " reasons";
    // One entry for each destination of the answer, "-" where no reason was recorded. A refused
    // GetNextDestination that still stored its reason would show up here.
    for (const auto &r : i.failure_reasons) {
        o << ' ' << (r ? std::to_string(*r) : "-");
    }
    return o.str();
}

osptk_test_transaction info_of(OSPTTRANHANDLE t) {
    osptk_test_transaction i{};
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so do
    // not compile in a function that returns one. If the read-back fails, the test goes on with
    // what is in the struct, which started out empty.
    EXPECT_TRUE(osptk_test_transaction_info(t, &i)) << "transaction " << t;
    return i;
}

// The arguments of OSPPTransactionRequestAuthorisation, kept so the call hands the toolkit
// pointers into this object.
struct Request {
    // The defaults make a request the toolkit accepts, so a test changes just the field it is
    // about. With routing.xml they meet both the device and the calling condition and lead to the
    // destination ending in .61, which ConcurrentRequestsOnOneProvider relies on.
    std::optional<std::string> source{"[10.0.0.1]"};
    std::optional<std::string> source_device{"[10.0.0.7]:5060"};
    std::optional<std::string> calling{"4045551000"};
    OSPE_NUMBER_FORMAT calling_format = OSPC_NFORMAT_E164;
    std::optional<std::string> called{"4045552000"};
    OSPE_NUMBER_FORMAT called_format = OSPC_NFORMAT_E164;
    std::optional<std::string> user{"alice"};
    // Strings serve as byte containers here: call() passes each with its size, so an id may
    // contain zero bytes.
    std::vector<std::string> call_ids; // the bytes of each
    // Set together with a non-empty call_ids, it makes a request that counts ids but hands over no
    // list, which the toolkit must refuse.
    bool null_call_id_list = false;
    std::optional<std::vector<std::string>> preferred; // nullopt: NULL list
    // Goes in as the most destinations wanted and comes out as the number found: asked for 3 where
    // the route has one, it reads 1 afterwards. A Request used for a second call therefore asks
    // for what the first one found, unless it is set again. A refused call leaves it as it was.
    unsigned numdest = 12;
    bool null_numdest = false;
    unsigned detaillogsize = kUnset;

    // Absent becomes NULL and empty stays a pointer to "", two cases the toolkit keeps apart. The
    // pointer leads into the optional's own string, so it is good only while that string is
    // neither changed nor destroyed.
    static const char *ptr(const std::optional<std::string> &t) { return t ? t->c_str() : nullptr; }

    // Builds the C arrays the toolkit wants from the fields and passes them in one call. The
    // arrays are locals and gone on return, while the texts stay in this object, where a test can
    // overwrite them afterwards to see whether the toolkit took copies.
    int call(OSPTTRANHANDLE t) {
        std::vector<OSPT_CALL_ID> ids;
        for (std::string &id : call_ids) {
            ids.push_back(
                {static_cast<unsigned>(id.size()), reinterpret_cast<unsigned char *>(id.data())});
        }
        // The addresses are taken in a second loop, once ids has its final size. Taken while ids
        // was still growing, the earlier ones would dangle as soon as push_back moved the elements
        // to a larger block.
        std::vector<OSPT_CALL_ID *> id_ptrs;
        for (OSPT_CALL_ID &id : ids) {
            id_ptrs.push_back(&id);
        }
        std::vector<const char *> pref;
        // The toolkit finds the end of this list by its NULL entry, since no count goes with it.
        // An empty but present vector therefore gives a list of just the terminator, and nullopt
        // gives no list at all.
        if (preferred) {
            for (const std::string &p : *preferred) {
                pref.push_back(p.c_str());
            }
            pref.push_back(nullptr);
        }
        // The count comes from call_ids even when null_call_id_list drops the list, which is how
        // the two can be made to disagree. Note the order of the numbers: calling before called
        // here, called before calling in the calls that fetch a destination.
        return OSPPTransactionRequestAuthorisation(
            t, ptr(source), ptr(source_device), ptr(calling), calling_format, ptr(called),
            called_format, ptr(user), static_cast<unsigned>(call_ids.size()),
            null_call_id_list ? nullptr : id_ptrs.data(), preferred ? pref.data() : nullptr,
            null_numdest ? nullptr : &numdest, &detaillogsize, nullptr);
    }
};

// Everything but the called number keeps its default, so the route chosen depends on that number
// alone. It must not be NULL, as a std::string is made from it; a request without a called number
// sets the field to nullopt instead.
Request to(const char *called) {
    Request r;
    r.called = called;
    return r;
}

// The out arguments of GetFirstDestination and GetNextDestination: buffers of kRoom bytes,
// filled beforehand, of which `size` are handed to the toolkit.
struct Taken {
    // Larger than the texts in the fixtures: the longest one checked has 17 characters and needs
    // 18 bytes. The rest of the buffer stays as a margin that shows writes past the size given.
    // holds reads this many bytes, so a buffer passed to it must be at least this large.
    static constexpr size_t kRoom = 48;
    unsigned size = kRoom;
    // With the default of 0 the two timestamp buffers must stay unwritten. That is how a test
    // tells that timestamps are given only on request.
    unsigned timestampsize = 0;
    bool null_buffers = false; // each text buffer NULL
    char validafter[kRoom];
    char validuntil[kRoom];
    char called[kRoom];
    char calling[kRoom];
    char dest[kRoom];
    char destdev[kRoom];
    char callid[kRoom];
    char token[kRoom];
    unsigned timelimit = kUnset;
    unsigned callidsize = kUnset;
    unsigned tokensize = kUnset;

    // A fresh object has every buffer filled and every number unset, which is what all_untouched
    // compares with. Once a call has written into it, a later refusal can be checked only with a
    // new object.
    explicit Taken(unsigned given = kRoom, unsigned timestamps = 0)
        : size(given), timestampsize(timestamps) {
        for (char *b : {validafter, validuntil, called, calling, dest, destdev, callid, token}) {
            memset(b, kFill, kRoom);
        }
    }

    // Applies to the timestamps, the two numbers, dest and destdev. callid and token are handed
    // over as they are even when null_buffers is set.
    char *buf(char *b) { return null_buffers ? nullptr : b; }

    int first(OSPTTRANHANDLE t) {
        return OSPPTransactionGetFirstDestination(t, timestampsize, buf(validafter),
                                                  buf(validuntil), &timelimit, &callidsize, callid,
                                                  size, buf(called), size, buf(calling), size,
                                                  buf(dest), size, buf(destdev), &tokensize, token);
    }
    // The reason belongs to the destination that was current before the call, not to the one being
    // fetched. After first(), next(t, 20) stores 20 for destination 1 and then moves on to
    // destination 2.
    int next(OSPTTRANHANDLE t, OSPEFAILREASON reason) {
        return OSPPTransactionGetNextDestination(t, reason, timestampsize, buf(validafter),
                                                 buf(validuntil), &timelimit, &callidsize, callid,
                                                 size, buf(called), size, buf(calling), size,
                                                 buf(dest), size, buf(destdev), &tokensize, token);
    }

    // Looks at the whole buffer and not only the size handed over, so a write beyond that size
    // counts as well.
    static bool untouched(const char *b) {
        return std::all_of(b, b + kRoom, [](char c) { return c == kFill; });
    }
    // For calls that must be refused without effect: besides the eight buffers, the three numbers
    // must still be kUnset. A call that set tokensize to 0 and then failed would not pass.
    bool all_untouched() const {
        for (const char *b :
             {validafter, validuntil, called, calling, dest, destdev, callid, token}) {
            if (!untouched(b)) {
                return false;
            }
        }
        return timelimit == kUnset && callidsize == kUnset && tokensize == kUnset;
    }
    // The text written, or a marker of what went wrong with it.
    static std::string text(const char *b) {
        // The search stops at the end of the buffer. Building a std::string straight from the
        // pointer would read on past the array if the toolkit had left out the terminator; here
        // the marker text makes the comparison fail instead.
        const char *end = static_cast<const char *>(memchr(b, '\0', kRoom));
        return end != nullptr ? std::string(b, end) : "(not terminated)";
    }
};

// What a text buffer of `size` bytes holds after `value` was written into it: cut and
// terminated, every byte past the terminator as it was.
::testing::AssertionResult holds(const char *buffer, size_t size, const std::string &value) {
    // Size 0 leaves no room even for a terminator, so the right result is a buffer nobody wrote
    // to, whatever the value.
    if (size == 0) {
        return Taken::untouched(buffer) ? ::testing::AssertionSuccess()
                                        : ::testing::AssertionFailure() << "size 0, written";
    }
    // One byte goes to the terminator. A size of 5 keeps the first four characters, so an address
    // starting "[192." comes out as "[192"; a size of 1 leaves an empty text. When the value is
    // shorter than that, substr returns it whole.
    std::string expected = value.substr(0, size - 1);
    std::string got = Taken::text(buffer);
    if (got != expected) {
        return ::testing::AssertionFailure() << "'" << got << "' instead of '" << expected << "'";
    }
    // Begins just after the terminator and runs to the end of the array, so for a text of 4
    // characters it covers bytes 5 to 47. It catches both a write beyond the size and zero padding
    // inside it.
    if (!std::all_of(buffer + expected.size() + 1, buffer + Taken::kRoom,
                     [](char c) { return c == kFill; })) {
        return ::testing::AssertionFailure() << "written past the terminator";
    }
    return ::testing::AssertionSuccess();
}

// Starts and ends with the toolkit reset, initialised, and QORIX_CONF_DIR as the test found it.
class Routing : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_toolkit();
        // Cleanup and a new init give each test a toolkit of its own in a process that all the
        // tests share. ASSERT stops the test here, as its results would say nothing about a
        // toolkit that did not start.
        ASSERT_EQ(OSPPCleanup(), 0);
        ASSERT_EQ(OSPPInit(0), 0);
        // Copied into a string at once, because the pointer getenv returns may no longer be good
        // after the environment is changed, and the next step does just that. nullopt stands for a
        // variable that was not set.
        if (const char *dir = getenv("QORIX_CONF_DIR")) {
            saved_conf_dir_ = dir;
        }
        unsetenv("QORIX_CONF_DIR");
    }
    // googletest runs this even when an ASSERT ended the test body early, so toolkit, environment
    // and folder are put back after a failure too.
    void TearDown() override {
        reset_toolkit();
        OSPPCleanup();
        // A variable that was absent is removed again instead of being set to "", so that the
        // environment ends up exactly as it was found.
        if (saved_conf_dir_) {
            setenv("QORIX_CONF_DIR", saved_conf_dir_->c_str(), 1);
        } else {
            unsetenv("QORIX_CONF_DIR");
        }
        // dir_ stays empty in tests that never called dir(), and then there is no folder to
        // remove.
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    OSPTPROVHANDLE provider(const char *table) {
        // Starts at the sentinel so that, should the creation fail, the test goes on with a handle
        // the toolkit refuses and not with one that might belong to something else. The message
        // carries the table's error text, since the code alone does not say which element is
        // wrong.
        OSPTPROVHANDLE p = kSentinel;
        EXPECT_EQ(make_provider({table_url(table)}, &p), 0)
            << table << ": " << last_route_table_error();
        return p;
    }

    OSPTTRANHANDLE transaction(OSPTPROVHANDLE p) {
        OSPTTRANHANDLE t = kSentinel;
        EXPECT_EQ(OSPPTransactionNew(p, &t), 0);
        return t;
    }

    // A transaction whose request was answered with `expected` destinations.
    OSPTTRANHANDLE requested(OSPTPROVHANDLE p, Request r, unsigned expected) {
        OSPTTRANHANDLE t = transaction(p);
        // r is a copy, as call() writes the number found into numdest; the caller's Request can be
        // used again with the number it asked for. Both checks name the called number, because a
        // wrong count nearly always means that another route matched.
        EXPECT_EQ(r.call(t), 0) << "called " << text_or_absent(r.called);
        EXPECT_EQ(r.numdest, expected) << "called " << text_or_absent(r.called);
        return t;
    }

    // A folder of this test's own, removed at the end.
    const fs::path &dir() {
        // Made on first use, so tests that write no files create no folder. The folder is named
        // after the running test, and for that reason dir() has to be called while a test is
        // running.
        if (dir_.empty()) {
            dir_ =
                make_scratch_dir(std::string("osptk-") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        }
        return dir_;
    }

    fs::path write(const std::string &name, const std::string &text) {
        fs::path path = dir() / name;
        // The stream is a temporary and is closed at the end of this statement, so the text is on
        // disk before the path is returned. An existing file is replaced, which
        // TableIsReadOnceAtProviderCreation depends on. Folders inside name must already exist.
        std::ofstream(path) << text;
        return path;
    }

  private:
    std::optional<std::string> saved_conf_dir_;
    fs::path dir_;
};

// ---- Setters --------------------------------------------------------------------------------

TEST_F(Routing, SettersKeepCopies) {
    OSPTPROVHANDLE p = provider("routing.xml");
    OSPTTRANHANDLE t = transaction(p);
    // Held in strings and not passed as literals, so that the memory the toolkit was given can be
    // overwritten further down.
    std::string srcnid = "SRC1", destnid = "DST1", nprn = "4045559999", npcic = "0288";
    std::string from = "sip:alice@a.example", pai = "sip:pai@a.example", user = "bob",
                host = "b.example", ua = "Qorix/1", info0 = "zero", info7 = "seven";
    ASSERT_EQ(OSPPTransactionSetNetworkIds(t, srcnid.c_str(), destnid.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetProtocol(t, OSPC_PROTTYPE_SOURCE, OSPC_PROTNAME_SIP), 0);
    ASSERT_EQ(OSPPTransactionSetProtocol(t, OSPC_PROTTYPE_DESTINATION, OSPC_PROTNAME_IAX), 0);
    // One per type: the later one replaces the first.
    ASSERT_EQ(OSPPTransactionSetProtocol(t, OSPC_PROTTYPE_DESTINATION, OSPC_PROTNAME_Q931), 0);
    ASSERT_EQ(OSPPTransactionSetNumberPortability(t, nprn.c_str(), npcic.c_str(), 1), 0);
    // Set twice with a different format and value. The check wants E164 with the second text, so
    // value and format must be replaced together, not just one of them.
    ASSERT_EQ(OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_FROM, OSPC_NFORMAT_URL, "old"), 0);
    ASSERT_EQ(OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_FROM, OSPC_NFORMAT_E164, from.c_str()),
              0);
    ASSERT_EQ(
        OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_PAI, OSPC_NFORMAT_DISPLAYNAME, pai.c_str()),
        0);
    // A NULL value still counts as setting the header: the read-back must show it as set, with its
    // format, but without a value. The headers never set must differ from that.
    ASSERT_EQ(OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_PCI, OSPC_NFORMAT_URL, nullptr), 0);
    ASSERT_EQ(OSPPTransactionSetDiversion(t, user.c_str(), host.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetUserAgent(t, ua.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 0, info0.c_str()), 0);
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 7, info7.c_str()), 0);
    // An empty text is kept as such. Index 3 must read back as "", while the indexes that were not
    // set read back as absent.
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 3, ""), 0);
    ASSERT_EQ(OSPPTransactionSetServiceType(t, OSPC_SERVICE_NPQUERY), 0);

    // The overwriting keeps each length, so the strings do not move and any pointer the toolkit
    // had kept would now read the new bytes: "SRC1" would come back as "xxxx".
    for (std::string *s :
         {&srcnid, &destnid, &nprn, &npcic, &from, &pai, &user, &host, &ua, &info0, &info7}) {
        std::fill(s->begin(), s->end(), 'x');
    }
    osptk_test_transaction i = info_of(t);
    EXPECT_EQ(i.provider, p);
    EXPECT_EQ(i.srcnid, "SRC1");
    EXPECT_EQ(i.destnid, "DST1");
    EXPECT_EQ(i.protocols[OSPC_PROTTYPE_SOURCE], OSPC_PROTNAME_SIP);
    EXPECT_EQ(i.protocols[OSPC_PROTTYPE_DESTINATION], OSPC_PROTNAME_Q931);
    EXPECT_EQ(i.protocols[OSPC_PROTTYPE_NA], std::nullopt);
    EXPECT_EQ(i.nprn, "4045559999");
    EXPECT_EQ(i.npcic, "0288");
    EXPECT_EQ(i.npdi, 1);
    const osptk_test_sip_header &f = i.sip_headers[OSPC_SIPHEADER_FROM];
    EXPECT_TRUE(f.set && f.format == OSPC_NFORMAT_E164 && f.value == "sip:alice@a.example")
        << f.set << ' ' << f.format << ' ' << text_or_absent(f.value);
    const osptk_test_sip_header &a = i.sip_headers[OSPC_SIPHEADER_PAI];
    EXPECT_TRUE(a.set && a.format == OSPC_NFORMAT_DISPLAYNAME && a.value == "sip:pai@a.example");
    const osptk_test_sip_header &c = i.sip_headers[OSPC_SIPHEADER_PCI];
    EXPECT_TRUE(c.set && c.format == OSPC_NFORMAT_URL && !c.value);
    EXPECT_FALSE(i.sip_headers[OSPC_SIPHEADER_TO].set);
    EXPECT_FALSE(i.sip_headers[OSPC_SIPHEADER_RPID].set);
    EXPECT_EQ(i.diversion_user, "bob");
    EXPECT_EQ(i.diversion_host, "b.example");
    EXPECT_EQ(i.user_agent, "Qorix/1");
    const std::optional<std::string> custom[8] = {
        "zero", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, "seven"};
    // Goes through each of the eight indexes, not just the three that were set, so a text stored
    // under the wrong index fails as well.
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(i.custom_info[k], custom[k]) << "custom info " << k;
    }
    EXPECT_EQ(i.service_type, OSPC_SERVICE_NPQUERY);
    // Setting values alone does not count as the request; the setters would otherwise refuse after
    // the first call.
    EXPECT_FALSE(i.requested);
}

TEST_F(Routing, SettersStoreNullAsAbsentAndTheLatestCall) {
    OSPTTRANHANDLE t = transaction(provider("routing.xml"));
    ASSERT_EQ(OSPPTransactionSetNetworkIds(t, "a", "b"), 0);
    // The second call replaces the pair as a whole: NULL clears the first id, and "" replaces "b"
    // with an empty text. Neither argument means "leave as it is".
    ASSERT_EQ(OSPPTransactionSetNetworkIds(t, nullptr, ""), 0);
    ASSERT_EQ(OSPPTransactionSetNumberPortability(t, "rn", "cic", 1), 0);
    // An npdi of 0 is a stored value. It must read back as 0, whereas the transaction with nothing
    // set, checked below, has no npdi at all.
    ASSERT_EQ(OSPPTransactionSetNumberPortability(t, nullptr, nullptr, 0), 0);
    ASSERT_EQ(OSPPTransactionSetDiversion(t, nullptr, "h"), 0);
    ASSERT_EQ(OSPPTransactionSetUserAgent(t, "ua"), 0);
    ASSERT_EQ(OSPPTransactionSetUserAgent(t, nullptr), 0);
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 2, "x"), 0);
    ASSERT_EQ(OSPPTransactionSetCustomInfo(t, 2, nullptr), 0);
    ASSERT_EQ(OSPPTransactionSetServiceType(t, OSPC_SERVICE_VOICE), 0);
    osptk_test_transaction i = info_of(t);
    EXPECT_EQ(i.srcnid, std::nullopt);
    EXPECT_EQ(i.destnid, "");
    EXPECT_EQ(i.nprn, std::nullopt);
    EXPECT_EQ(i.npcic, std::nullopt);
    EXPECT_EQ(i.npdi, 0);
    EXPECT_EQ(i.diversion_user, std::nullopt);
    EXPECT_EQ(i.diversion_host, "h");
    EXPECT_EQ(i.user_agent, std::nullopt);
    EXPECT_EQ(i.custom_info[2], std::nullopt);
    EXPECT_EQ(i.service_type, OSPC_SERVICE_VOICE);

    // Nothing set: everything absent.
    OSPTTRANHANDLE fresh = transaction(i.provider);
    osptk_test_transaction n = info_of(fresh);
    // Each of these is an optional, so even one holding "" or 0 would count as present and fail
    // the check.
    EXPECT_FALSE(n.srcnid || n.destnid || n.nprn || n.npcic || n.npdi || n.diversion_user ||
                 n.diversion_host || n.user_agent || n.service_type)
        << describe(fresh);
    for (const auto &p : n.protocols) {
        EXPECT_FALSE(p) << describe(fresh);
    }
    for (const auto &h : n.sip_headers) {
        EXPECT_FALSE(h.set) << describe(fresh);
    }
}

// Every setter, by name, so tables of cases can run each of them.
struct Setter {
    const char *name;
    std::function<int(OSPTTRANHANDLE)> call;
};
// The arguments are ones the setters accept, so when a call from this list is refused, the cause
// is the handle or the state of the transaction. A new setter belongs in this list to be covered
// by the two tests that walk it. The list is built once, on first use.
const std::vector<Setter> &setters() {
    static const std::vector<Setter> all = {
        {"SetNetworkIds",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetNetworkIds(t, "a", "b"); }},
        {"SetProtocol",
         [](OSPTTRANHANDLE t) {
             return OSPPTransactionSetProtocol(t, OSPC_PROTTYPE_SOURCE, OSPC_PROTNAME_SIP);
         }},
        {"SetNumberPortability",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetNumberPortability(t, "r", "c", 1); }},
        {"SetSIPHeader",
         [](OSPTTRANHANDLE t) {
             return OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_TO, OSPC_NFORMAT_E164, "v");
         }},
        {"SetDiversion", [](OSPTTRANHANDLE t) { return OSPPTransactionSetDiversion(t, "u", "h"); }},
        {"SetUserAgent", [](OSPTTRANHANDLE t) { return OSPPTransactionSetUserAgent(t, "ua"); }},
        {"SetCustomInfo", [](OSPTTRANHANDLE t) { return OSPPTransactionSetCustomInfo(t, 1, "i"); }},
        {"SetServiceType",
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetServiceType(t, OSPC_SERVICE_DATA); }},
    };
    return all;
}

TEST_F(Routing, SettersRefuseBadValuesAndHandles) {
    OSPTPROVHANDLE p = provider("routing.xml");
    OSPTTRANHANDLE t = transaction(p);
    // A handle that was valid a moment ago: the refusal has to come from the toolkit noticing the
    // deletion, not from the number being out of range.
    OSPTTRANHANDLE deleted = transaction(p);
    ASSERT_EQ(OSPPTransactionDelete(deleted), 0);
    struct Case {
        const char *name;
        std::function<int()> call;
        int expected;
    };
    const Case cases[] = {
        {"SIP header past the last",
         [&] {
             return OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_NUMBER, OSPC_NFORMAT_E164, "v");
         },
         OSPC_ERR_TRAN_BAD_VALUE},
        // The largest number the enum holds; a negative one only a C caller could pass.
        {"SIP header 7",
         [&] {
             return OSPPTransactionSetSIPHeader(t, static_cast<OSPE_SIP_HEADER>(7),
                                                OSPC_NFORMAT_E164, "v");
         },
         OSPC_ERR_TRAN_BAD_VALUE},
        {"custom info index 8", [&] { return OSPPTransactionSetCustomInfo(t, 8, "x"); },
         OSPC_ERR_TRAN_BAD_VALUE},
        {"custom info index huge", [&] { return OSPPTransactionSetCustomInfo(t, UINT32_MAX, "x"); },
         OSPC_ERR_TRAN_BAD_VALUE},
        {"protocol type past the last",
         [&] {
             return OSPPTransactionSetProtocol(t, static_cast<OSPE_PROTOCOL_TYPE>(3),
                                               OSPC_PROTNAME_SIP);
         },
         OSPC_ERR_TRAN_BAD_VALUE},
    };
    // Taken once, before the cases. As each of them must leave no trace, the same text serves for
    // all the comparisons below, and the first case that changed something is named in its
    // message.
    const std::string before = describe(t);
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_EQ(describe(t), before) << c.name;
    }
    for (const Setter &s : setters()) {
        // The live provider handle p is among them, so a transaction call must tell the two kinds
        // of handle apart and not take whatever number is live.
        for (OSPTTRANHANDLE h : {deleted, OSPC_INVALID_HANDLE, 0, p, INT32_MAX}) {
            EXPECT_EQ(s.call(h), OSPC_ERR_TRAN_INVALID_HANDLE) << s.name << " handle " << h;
        }
    }
    EXPECT_EQ(describe(t), before);
}

TEST_F(Routing, SettersRefuseOnceTheRequestWasMade) {
    OSPTPROVHANDLE p = provider("routing.xml");
    // Answered, answered with nothing, and failed: the request was made each time.
    struct Case {
        const char *name;
        const char *called;
        int expected;
    };
    // In the fixture, 888 leads to a route without destinations, which is still a success with a
    // count of 0, and 999 to a route that carries an error. The setters must be closed after each
    // of the three, so it is the attempt that counts, not its result.
    const Case cases[] = {
        {"answered", "4045552000", 0},
        {"no destination", "888", 0},
        {"route error", "999", OSPC_ERR_TRAN_REQUEST_REFUSED},
    };
    for (const Case &c : cases) {
        OSPTTRANHANDLE t = transaction(p);
        Request r = to(c.called);
        ASSERT_EQ(r.call(t), c.expected) << c.name;
        // Taken after the request, since the request itself changes the transaction. Only what the
        // setters might do is compared.
        const std::string before = describe(t);
        for (const Setter &s : setters()) {
            EXPECT_EQ(s.call(t), OSPC_ERR_TRAN_BAD_STATE) << c.name << ": " << s.name;
        }
        EXPECT_EQ(describe(t), before) << c.name;
    }
}

// ---- The request ----------------------------------------------------------------------------

TEST_F(Routing, RequestKeepsCopiesOfItsArguments) {
    OSPTTRANHANDLE t = transaction(provider("routing.xml"));
    Request r;
    r.calling_format = OSPC_NFORMAT_DISPLAYNAME;
    r.called_format = OSPC_NFORMAT_URL;
    // The second id holds the bytes 00 ff 00, with the length given so that the string keeps them.
    // A toolkit that copied up to the first zero byte would keep nothing of it, and one that used
    // the size keeps all three.
    r.call_ids = {"call-1@a.example", std::string("\0\xff\0", 3)};
    r.preferred = {"[192.0.2.1]", "[192.0.2.2]"};
    r.numdest = 3;
    ASSERT_EQ(r.call(t), 0);
    EXPECT_EQ(r.numdest, 1u);
    EXPECT_EQ(r.detaillogsize, 0u);
    // A copy made before the originals are overwritten, to serve as what the transaction should
    // still hold.
    const Request given = r;
    for (std::optional<std::string> *s :
         {&r.source, &r.source_device, &r.calling, &r.called, &r.user}) {
        std::fill((*s)->begin(), (*s)->end(), 'x');
    }
    // The ids and preferred destinations were reached through arrays of pointers, which are gone
    // since call() returned; their bytes are overwritten here too. A toolkit that had copied just
    // the pointers would show it in the checks below.
    for (std::string &s : r.call_ids) {
        std::fill(s.begin(), s.end(), 'x');
    }
    for (std::string &s : *r.preferred) {
        std::fill(s.begin(), s.end(), 'x');
    }

    osptk_test_transaction i = info_of(t);
    EXPECT_TRUE(i.requested);
    EXPECT_EQ(i.source, given.source);
    EXPECT_EQ(i.source_device, given.source_device);
    EXPECT_EQ(i.calling, given.calling);
    EXPECT_EQ(i.calling_format, OSPC_NFORMAT_DISPLAYNAME);
    EXPECT_EQ(i.called, given.called);
    EXPECT_EQ(i.called_format, OSPC_NFORMAT_URL);
    EXPECT_EQ(i.user, given.user);
    EXPECT_EQ(i.numcallids, 2u);
    ASSERT_EQ(i.call_ids.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(std::string(i.call_ids[k].begin(), i.call_ids[k].end()), given.call_ids[k])
            << "call id " << k;
    }
    EXPECT_EQ(i.preferred, *given.preferred);
    // The number asked for is kept apart from the number found: numdest was 3 going in and came
    // back as 1.
    EXPECT_EQ(i.numdest_asked, 3u);
    EXPECT_TRUE(i.authorised);
    EXPECT_NE(i.transaction_id, 0u);
    EXPECT_EQ(i.destinations, 1u);
    // Positions count from 1, so 0 means that no destination has been taken yet.
    EXPECT_EQ(i.current_destination, 0u);
    // A vector of one absent reason: the slot for each destination is there as soon as the request
    // is answered and is filled when the call moves on from it.
    EXPECT_EQ(i.failure_reasons, std::vector<std::optional<OSPEFAILREASON>>(1));
}

TEST_F(Routing, RequestTakesNullTextsAsAbsent) {
    OSPTTRANHANDLE t = transaction(provider("routing.xml"));
    Request r;
    r.source = r.source_device = r.calling = r.called = r.user = std::nullopt;
    r.preferred = std::vector<std::string>{}; // a list with only its terminator
    ASSERT_EQ(r.call(t), 0);
    osptk_test_transaction i = info_of(t);
    EXPECT_FALSE(i.source || i.source_device || i.calling || i.called || i.user) << describe(t);
    EXPECT_TRUE(i.preferred.empty());
    // No called number: the route for every number answers.
    Taken d;
    ASSERT_EQ(d.first(t), 0);
    EXPECT_EQ(Taken::text(d.dest), "[192.0.2.1]:5060");
    // Numbers the request did not have come out as empty, terminated texts, not as buffers left
    // alone. A caller can read them without a check of its own.
    EXPECT_EQ(Taken::text(d.called), "");
    EXPECT_EQ(Taken::text(d.calling), "");
}

TEST_F(Routing, RequestRefusesBadArgumentsWithoutEffect) {
    OSPTPROVHANDLE p = provider("routing.xml");
    OSPTTRANHANDLE t = transaction(p);
    OSPTTRANHANDLE deleted = transaction(p);
    ASSERT_EQ(OSPPTransactionDelete(deleted), 0);
    struct Case {
        const char *name;
        std::function<void(Request &)> change;
        OSPTTRANHANDLE handle;
        int expected;
    };
    // Each change turns a request that would pass into one with a single fault, and the handle
    // cases change nothing in it. So the code returned can only come from the fault named.
    const Case cases[] = {
        {"no numdest", [](Request &r) { r.null_numdest = true; }, t, OSPC_ERR_TRAN_BAD_ARGS},
        {"numdest 0", [](Request &r) { r.numdest = 0; }, t, OSPC_ERR_TRAN_BAD_ARGS},
        {"call ids counted, no list",
         [](Request &r) {
             r.call_ids = {"id"};
             r.null_call_id_list = true;
         },
         t, OSPC_ERR_TRAN_BAD_ARGS},
        {"deleted transaction", [](Request &) {}, deleted, OSPC_ERR_TRAN_INVALID_HANDLE},
        {"no transaction", [](Request &) {}, OSPC_INVALID_HANDLE, OSPC_ERR_TRAN_INVALID_HANDLE},
        {"a provider handle", [](Request &) {}, p, OSPC_ERR_TRAN_INVALID_HANDLE},
    };
    const std::string before = describe(t);
    for (const Case &c : cases) {
        Request r;
        c.change(r);
        // Read after the change, because one case sets it to 0. What matters is that the refused
        // call does not write to it, whatever it held.
        const unsigned numdest = r.numdest;
        EXPECT_EQ(r.call(c.handle), c.expected) << c.name;
        EXPECT_EQ(r.numdest, numdest) << c.name;
        EXPECT_EQ(r.detaillogsize, kUnset) << c.name;
        EXPECT_EQ(describe(t), before) << c.name;
    }
    // Refused calls used nothing up.
    Request r;
    EXPECT_EQ(r.call(t), 0);
}

TEST_F(Routing, RequestIsMadeOnce) {
    OSPTPROVHANDLE p = provider("routing.xml");
    for (const char *called : {"4045552000", "888", "999"}) {
        OSPTTRANHANDLE t = transaction(p);
        // The result is ignored on purpose: the third number fails by design, and that failure
        // must use up the one request just as a success does.
        to(called).call(t);
        const std::string before = describe(t);
        Request again = to("4045552000");
        EXPECT_EQ(again.call(t), OSPC_ERR_TRAN_BAD_STATE) << called;
        // The refused second call must not write its count, so the default of 12 is still there.
        EXPECT_EQ(again.numdest, 12u) << called;
        EXPECT_EQ(describe(t), before) << called;
    }
}

TEST_F(Routing, RequestRoutesByPrefixAndConditions) {
    OSPTPROVHANDLE p = provider("routing.xml");
    struct Case {
        const char *name;
        std::optional<std::string> called;
        std::optional<std::string> source_device;
        std::optional<std::string> calling;
        const char *expected; // the one destination's address
    };
    // The number 4045552000 ends at .61, .62, .63 or .64, depending on whether the device and
    // calling conditions both hold, only the first, only the second, or neither. A longer prefix
    // wins only while its own condition holds: 40455591234 goes to .7 with the right calling
    // number and otherwise falls back to .64. The device is compared whole, so leaving out the
    // port makes it a different one.
    const Case cases[] = {
        {"device and calling both hold", "4045552000", "[10.0.0.7]:5060", "4045551000",
         "[192.0.2.61]:5060"},
        {"device holds, calling not", "4045552000", "[10.0.0.7]:5060", "7705550000",
         "[192.0.2.62]:5060"},
        {"calling holds, device not", "4045552000", "[10.0.0.8]:5060", "4045551000",
         "[192.0.2.63]:5060"},
        {"device without its port", "4045552000", "[10.0.0.7]", "4045551000", "[192.0.2.63]:5060"},
        {"neither holds", "4045552000", "[10.0.0.8]:5060", "7705550000", "[192.0.2.64]:5060"},
        {"no device, no calling", "4045552000", std::nullopt, std::nullopt, "[192.0.2.64]:5060"},
        {"the exact prefix", "404555", "[10.0.0.8]", "1", "[192.0.2.64]:5060"},
        {"longer prefix, its condition holds", "40455591234", "[10.0.0.8]", "7705550000",
         "[192.0.2.7]:5060"},
        {"longer prefix, its condition fails", "40455591234", "[10.0.0.8]", "1",
         "[192.0.2.64]:5060"},
        {"shorter prefix", "4045000000", "[10.0.0.7]:5060", "4045551000", "[192.0.2.4]:5060"},
        {"one digit short of the prefix", "40455", "[10.0.0.7]:5060", "4045551000",
         "[192.0.2.4]:5060"},
        {"the route for every number", "2125550000", "[10.0.0.7]:5060", "4045551000",
         "[192.0.2.1]:5060"},
        {"empty called number", "", std::nullopt, std::nullopt, "[192.0.2.1]:5060"},
        {"empty device condition, no device", "5050000", std::nullopt, "1", "[192.0.2.5]:5060"},
        {"empty device condition, empty device", "5050000", "", "1", "[192.0.2.5]:5060"},
        {"empty device condition, a device", "5050000", "[10.0.0.7]", "1", "[192.0.2.1]:5060"},
        {"prefix is not a suffix", "1404555", "[10.0.0.7]:5060", "4045551000", "[192.0.2.1]:5060"},
    };
    for (const Case &c : cases) {
        Request r;
        // These fields are optionals, so a case can give no device or an empty one. A route whose
        // device condition is empty takes both, but not a request that names a device.
        r.called = c.called;
        r.source_device = c.source_device;
        r.calling = c.calling;
        OSPTTRANHANDLE t = requested(p, r, 1);
        Taken d;
        ASSERT_EQ(d.first(t), 0) << c.name;
        EXPECT_EQ(Taken::text(d.dest), c.expected) << c.name;
        // One provider serves all the cases, each with a transaction of its own, since a
        // transaction can make its request only once.
        EXPECT_EQ(OSPPTransactionDelete(t), 0) << c.name;
    }
}

TEST_F(Routing, RequestAnswersWithoutDestinationOrFailsAsTheTableSays) {
    OSPTPROVHANDLE routing = provider("routing.xml");
    OSPTPROVHANDLE nothing = provider("no_routes.xml");
    OSPTPROVHANDLE numbered = provider("destinations.xml");
    struct Case {
        const char *name;
        OSPTPROVHANDLE provider;
        const char *called;
        int expected;
        unsigned destinations;
        int report_error;
    };
    // A route's error comes back as the request's result, whether it is one of the toolkit's codes
    // or a plain number such as 4242. A report error is different: the request succeeds with its 7
    // destinations and the 55 is only recorded with the transaction.
    const Case cases[] = {
        {"route without destination", routing, "8880000", 0, 0, 0},
        {"no route in the table", nothing, "4045552000", 0, 0, 0},
        {"no route matches", numbered, "5", 0, 0, 0},
        {"route error of the toolkit's", routing, "9990000", OSPC_ERR_TRAN_REQUEST_REFUSED, 0, 0},
        {"route error of any number", routing, "998", 4242, 0, 0},
        {"report error kept", routing, "777", 0, 7, 55},
    };
    for (const Case &c : cases) {
        OSPTTRANHANDLE t = transaction(c.provider);
        Request r = to(c.called);
        r.numdest = 12;
        EXPECT_EQ(r.call(t), c.expected) << c.name;
        EXPECT_EQ(r.detaillogsize, 0u) << c.name;
        osptk_test_transaction i = info_of(t);
        EXPECT_TRUE(i.requested) << c.name;
        // Authorised, a transaction id other than 0 and a context go together: there on success,
        // even with no destination, and missing when the route gave an error.
        EXPECT_EQ(i.authorised, c.expected == 0) << c.name;
        EXPECT_EQ(i.transaction_id != 0, c.expected == 0) << c.name;
        EXPECT_EQ(i.route_report_error, c.report_error) << c.name;
        EXPECT_EQ(r.numdest, c.destinations) << c.name;
        EXPECT_EQ(i.destinations, c.destinations) << c.name;
        // Without a destination GetFirstDestination refuses with a state error, not with the code
        // for the end of the list, and writes none of its out arguments.
        if (c.destinations == 0) {
            Taken d;
            EXPECT_EQ(d.first(t), OSPC_ERR_TRAN_BAD_STATE) << c.name;
            EXPECT_TRUE(d.all_untouched()) << c.name;
        }
        int error = kSentinel;
        OSPTTRANS *context = OSPPTransactionGetContext(t, &error);
        EXPECT_EQ(context != nullptr, c.expected == 0) << c.name;
        // The error argument is written in both cases, with 0 on success, so a caller may pass a
        // variable it did not set.
        EXPECT_EQ(error, c.expected == 0 ? 0 : OSPC_ERR_TRAN_BAD_STATE) << c.name;
    }
}

TEST_F(Routing, RequestHonoursTheMostDestinationsAsked) {
    OSPTPROVHANDLE p = provider("routing.xml");
    for (unsigned asked : {1u, 2u, 6u, 7u, 8u, 12u, UINT32_MAX}) {
        // The route for 777 has seven destinations. Asking for fewer cuts the list, and asking for
        // more, up to the largest unsigned, gives seven.
        const unsigned expected = std::min(asked, 7u);
        Request r = to("777");
        r.numdest = asked;
        OSPTTRANHANDLE t = requested(p, r, expected);
        EXPECT_EQ(info_of(t).numdest_asked, asked) << "asked " << asked;
        std::vector<std::string> walked;
        Taken d;
        // The walk ends with the first code that is not 0. One Taken serves for all the steps, so
        // each call must write a terminated text over the one before.
        for (int rc = d.first(t); rc == 0; rc = d.next(t, 31)) {
            walked.push_back(Taken::text(d.dest));
            // Keeps a toolkit that never reports the end from looping forever; the test then fails
            // after one destination too many.
            ASSERT_LE(walked.size(), 7u) << "asked " << asked;
        }
        std::vector<std::string> all;
        for (int k = 1; k <= 7; ++k) {
            all.push_back("[192.0.2.7" + std::to_string(k) + "]:5060");
        }
        // The list must be cut at its end, with the order kept: asked for 2, the walk has to give
        // the destinations ending in .71 and .72.
        all.resize(expected);
        EXPECT_EQ(walked, all) << "asked " << asked;
    }
}

TEST_F(Routing, RequestGoesToTheFirstServicePointThatAnswers) {
    struct Case {
        const char *name;
        std::vector<std::string> urls;
        int expected;
        const char *address; // of the first destination, when answered
    };
    // Nothing listens on port 1 of the loopback address: the servers refuse the connection
    // (tests/test_http.cpp has the servers that answer).
    const Case cases[] = {
        {"only a server", {"http://127.0.0.1:1/osp"}, OSPC_ERR_COMM_NO_CONNECTION, nullptr},
        {"servers only",
         {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"},
         OSPC_ERR_COMM_NO_CONNECTION,
         nullptr},
        {"a server, then a table",
         {"http://127.0.0.1:1/osp", table_url("routing.xml")},
         0,
         "[192.0.2.4]:5060"},
        {"two tables: the first",
         {table_url("routing.xml"), table_url("destinations.xml")},
         0,
         "[192.0.2.4]:5060"},
        {"two tables: the other first",
         {table_url("destinations.xml"), table_url("routing.xml")},
         0,
         nullptr},
    };
    for (const Case &c : cases) {
        OSPTPROVHANDLE p = kSentinel;
        ASSERT_EQ(make_provider(c.urls, &p), 0) << c.name;
        OSPTTRANHANDLE t = transaction(p);
        Request r = to("4040000000");
        EXPECT_EQ(r.call(t), c.expected) << c.name;
        // A case without an address covers two outcomes, a failed request and an answer without
        // destinations. numdest has to come back as 0 in both.
        EXPECT_EQ(r.numdest, c.address != nullptr ? 1u : 0u) << c.name;
        EXPECT_EQ(r.detaillogsize, 0u) << c.name;
        EXPECT_TRUE(info_of(t).requested) << c.name;
        if (c.address != nullptr) {
            Taken d;
            ASSERT_EQ(d.first(t), 0) << c.name;
            EXPECT_EQ(Taken::text(d.dest), c.address) << c.name;
        }
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0) << c.name;
    }
}

TEST_F(Routing, TransactionIdsAreUniqueAndNeverZero) {
    constexpr int kRequests = 3000;
    // Two providers, because ids have to be unique across the toolkit and not just within one
    // provider.
    const OSPTPROVHANDLE providers[] = {provider("routing.xml"), provider("no_routes.xml")};
    std::set<OSPTUINT64> ids;
    for (int k = 0; k < kRequests; ++k) {
        OSPTTRANHANDLE t = transaction(providers[k % 2]);
        // The step of 3 against the step of 2 for the providers sends both numbers through both of
        // them. Answers with and without destinations draw their ids from the same supply.
        Request r = to(k % 3 == 0 ? "888" : "4045552000");
        ASSERT_EQ(r.call(t), 0) << "request " << k;
        int error = kSentinel;
        OSPTTRANS *context = OSPPTransactionGetContext(t, &error);
        ASSERT_NE(context, nullptr) << "request " << k;
        ASSERT_EQ(error, 0) << "request " << k;
        ASSERT_NE(context->TransactionID, 0u) << "request " << k;
        EXPECT_EQ(context->TransactionID, info_of(t).transaction_id) << "request " << k;
        // insert reports false for an id already in the set, so the test stops at the first
        // duplicate and names the request. The set also keeps the ids of transactions deleted
        // since, so an id must not come back after its transaction is gone.
        ASSERT_TRUE(ids.insert(context->TransactionID).second) << "request " << k;
        ASSERT_EQ(OSPPTransactionDelete(t), 0) << "request " << k;
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
}

TEST_F(Routing, ContextOnlyAfterAnAnswer) {
    OSPTPROVHANDLE p = provider("routing.xml");
    OSPTTRANHANDLE t = transaction(p);
    OSPTTRANHANDLE deleted = transaction(p);
    ASSERT_EQ(OSPPTransactionDelete(deleted), 0);
    struct Case {
        const char *name;
        OSPTTRANHANDLE handle;
        int expected;
    };
    const Case before[] = {
        {"not requested yet", t, OSPC_ERR_TRAN_BAD_STATE},
        {"deleted transaction", deleted, OSPC_ERR_TRAN_INVALID_HANDLE},
        {"no transaction", OSPC_INVALID_HANDLE, OSPC_ERR_TRAN_INVALID_HANDLE},
    };
    for (const Case &c : before) {
        int error = kSentinel;
        EXPECT_EQ(OSPPTransactionGetContext(c.handle, &error), nullptr) << c.name;
        // The function returns a pointer, so this argument is the only place where a caller can
        // learn why it got NULL.
        EXPECT_EQ(error, c.expected) << c.name;
        // The error argument is optional: passing NULL gives the same refusal without the code.
        EXPECT_EQ(OSPPTransactionGetContext(c.handle, nullptr), nullptr) << c.name;
    }

    // Answered without a destination still has a context; it stays where it is.
    Request r = to("888");
    ASSERT_EQ(r.call(t), 0);
    int error = kSentinel;
    OSPTTRANS *context = OSPPTransactionGetContext(t, &error);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(context->TransactionID, info_of(t).transaction_id);
    EXPECT_EQ(OSPPTransactionGetContext(t, nullptr), context);
}

// ---- The destination list -------------------------------------------------------------------

TEST_F(Routing, WalkingTheListRecordsEachReason) {
    OSPTTRANHANDLE t = requested(provider("routing.xml"), to("777"), 7);
    Taken d;
    ASSERT_EQ(d.first(t), 0);
    EXPECT_EQ(Taken::text(d.dest), "[192.0.2.71]:5060");
    EXPECT_EQ(info_of(t).current_destination, 1u);
    // A reason for each destination left, each its own.
    for (unsigned k = 2; k <= 7; ++k) {
        Taken n;
        // The reason is for the destination being left. Fetching destination 2 passes 20, which
        // ends up in the slot of destination 1, and fetching destination 7 leaves 70 in that of
        // destination 6.
        ASSERT_EQ(n.next(t, static_cast<OSPEFAILREASON>(k * 10)), 0) << "destination " << k;
        EXPECT_EQ(Taken::text(n.dest), "[192.0.2.7" + std::to_string(k) + "]:5060")
            << "destination " << k;
        EXPECT_EQ(info_of(t).current_destination, k) << "destination " << k;
    }
    // Past the end: the last stays current and gets the reason; again, the latest reason.
    for (OSPEFAILREASON reason : {17, 18}) {
        Taken n;
        EXPECT_EQ(n.next(t, reason), OSPC_ERR_TRAN_NO_DESTINATION) << "reason " << reason;
        EXPECT_TRUE(n.all_untouched()) << "reason " << reason;
        osptk_test_transaction i = info_of(t);
        EXPECT_EQ(i.current_destination, 7u) << "reason " << reason;
        ASSERT_EQ(i.failure_reasons.size(), 7u);
        EXPECT_EQ(i.failure_reasons.back(), reason);
    }
    osptk_test_transaction i = info_of(t);
    // The first six values come from the walk. The seventh slot took 17 and then 18 from the two
    // calls past the end, and the later one stays.
    const std::vector<std::optional<OSPEFAILREASON>> expected = {20, 30, 40, 50, 60, 70, 18};
    EXPECT_EQ(i.failure_reasons, expected);
    // The queries still answer on the last one.
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_UNKNOWN;
    EXPECT_EQ(OSPPTransactionGetDestProtocol(t, &protocol), 0);
    EXPECT_EQ(protocol, OSPC_PROTNAME_SIP);

    // GetFirst again starts over; the reasons stay.
    Taken again;
    ASSERT_EQ(again.first(t), 0);
    EXPECT_EQ(Taken::text(again.dest), "[192.0.2.71]:5060");
    EXPECT_EQ(info_of(t).current_destination, 1u);
    EXPECT_EQ(info_of(t).failure_reasons, expected);
}

TEST_F(Routing, OneDestinationThenTheEnd) {
    OSPTTRANHANDLE t = requested(provider("routing.xml"), to("4040000000"), 1);
    Taken d;
    ASSERT_EQ(d.first(t), 0);
    Taken n;
    // The only destination gets its reason although there is nothing to move on to. So a caller
    // can report the last failure with the same call that tells it the list is over.
    EXPECT_EQ(n.next(t, 503), OSPC_ERR_TRAN_NO_DESTINATION);
    EXPECT_TRUE(n.all_untouched());
    osptk_test_transaction i = info_of(t);
    EXPECT_EQ(i.current_destination, 1u);
    EXPECT_EQ(i.failure_reasons, std::vector<std::optional<OSPEFAILREASON>>{503});
}

TEST_F(Routing, DestinationCallsOutOfOrder) {
    OSPTPROVHANDLE p = provider("routing.xml");
    OSPTTRANHANDLE fresh = transaction(p);
    OSPTTRANHANDLE empty = requested(p, to("888"), 0);
    OSPTTRANHANDLE refused = transaction(p);
    ASSERT_EQ(to("999").call(refused), OSPC_ERR_TRAN_REQUEST_REFUSED);
    // Answered, but GetFirstDestination was not called yet, so there is no current destination.
    // GetNextDestination does not stand in for the first call, and the queries have nothing to
    // answer about.
    OSPTTRANHANDLE untaken = requested(p, to("777"), 7);
    OSPTTRANHANDLE deleted = transaction(p);
    ASSERT_EQ(OSPPTransactionDelete(deleted), 0);
    struct Case {
        const char *name;
        OSPTTRANHANDLE handle;
        bool first_refused; // otherwise GetFirst works; only the others are out of order
        int expected;
    };
    const Case cases[] = {
        {"before the request", fresh, true, OSPC_ERR_TRAN_BAD_STATE},
        {"answered with no destination", empty, true, OSPC_ERR_TRAN_BAD_STATE},
        {"refused request", refused, true, OSPC_ERR_TRAN_BAD_STATE},
        {"no destination taken yet", untaken, false, OSPC_ERR_TRAN_BAD_STATE},
        {"deleted transaction", deleted, true, OSPC_ERR_TRAN_INVALID_HANDLE},
        {"no transaction", OSPC_INVALID_HANDLE, true, OSPC_ERR_TRAN_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        const std::string before = describe(c.handle);
        // GetNextDestination runs before the final comparison with describe, so a reason stored by
        // a refused call would be found there.
        Taken n;
        EXPECT_EQ(n.next(c.handle, 41), c.expected) << c.name;
        EXPECT_TRUE(n.all_untouched()) << c.name;
        // Start values that no query is expected to write here. The buffer and the numbers are
        // shared by the calls below and checked once at the end, as none of them may write
        // anything.
        OSPE_DEST_OSPENABLED enabled = OSPC_DOSP_UNDEFINED;
        OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_NUMBER;
        char text[8] = "unset";
        int npdi = kSentinel;
        EXPECT_EQ(OSPPTransactionIsDestOSPEnabled(c.handle, &enabled), c.expected) << c.name;
        EXPECT_EQ(OSPPTransactionGetDestProtocol(c.handle, &protocol), c.expected) << c.name;
        EXPECT_EQ(OSPPTransactionGetDestinationNetworkId(c.handle, sizeof text, text), c.expected)
            << c.name;
        EXPECT_EQ(OSPPTransactionGetCNAM(c.handle, sizeof text, text), c.expected) << c.name;
        EXPECT_EQ(OSPPTransactionGetNumberPortabilityParameters(c.handle, sizeof text, text,
                                                                sizeof text, text, &npdi),
                  c.expected)
            << c.name;
        EXPECT_EQ(OSPPTransactionGetOperatorName(c.handle, OSPC_OPNAME_SPID, sizeof text, text),
                  c.expected)
            << c.name;
        EXPECT_TRUE(enabled == OSPC_DOSP_UNDEFINED && protocol == OSPC_PROTNAME_NUMBER &&
                    npdi == kSentinel && strcmp(text, "unset") == 0)
            << c.name;
        // GetFirstDestination comes last because it works in the untaken case. Called earlier, it
        // would make a destination current and the calls above would no longer be out of order.
        Taken f;
        EXPECT_EQ(f.first(c.handle), c.first_refused ? c.expected : 0) << c.name;
        EXPECT_EQ(f.all_untouched(), c.first_refused) << c.name;
        // Left out for the untaken case, where GetFirstDestination succeeds and moves the
        // position, so the description rightly differs.
        if (c.first_refused) {
            EXPECT_EQ(describe(c.handle), before) << c.name;
        }
    }
}

TEST_F(Routing, DestinationTextsAreCutToTheBuffer) {
    OSPTTRANHANDLE t = requested(provider("destinations.xml"), to("100"), 2);
    // A size 0 leaves its buffer alone, so NULL buffers are fine with it.
    for (unsigned size :
         {0u, 1u, 2u, 5u, 12u, 13u, 17u, 18u, static_cast<unsigned>(Taken::kRoom)}) {
        // The sizes sit around the lengths of the texts. The called number has 11 characters and
        // just fits 12 bytes; the device has 12 and loses one at size 12 but not at 13; the
        // address has 17, cut at 17 and whole at 18. The calls can be repeated on one transaction,
        // as each GetFirstDestination starts over.
        Taken d(size);
        ASSERT_EQ(d.first(t), 0) << "size " << size;
        EXPECT_TRUE(holds(d.dest, size, "[192.0.2.20]:1720")) << "dest, size " << size;
        EXPECT_TRUE(holds(d.destdev, size, "[192.0.2.21]")) << "destdev, size " << size;
        // The destination brings its own called number, which goes out in place of the 100 the
        // request was made with.
        EXPECT_TRUE(holds(d.called, size, "14045552000")) << "called, size " << size;
        EXPECT_TRUE(holds(d.calling, size, "4045551000")) << "calling, size " << size;
        EXPECT_EQ(d.timelimit, 3600u) << "size " << size;
        // This destination comes without a call id or token: the sizes are written as 0 and the
        // buffers left alone, so a caller has to go by the size and not by the buffer.
        EXPECT_EQ(d.callidsize, 0u) << "size " << size;
        EXPECT_EQ(d.tokensize, 0u) << "size " << size;
        EXPECT_TRUE(Taken::untouched(d.callid) && Taken::untouched(d.token)) << "size " << size;
        EXPECT_TRUE(Taken::untouched(d.validafter) && Taken::untouched(d.validuntil))
            << "size " << size;
    }
    Taken none(0);
    none.null_buffers = true;
    EXPECT_EQ(none.first(t), 0);
    // The numbers are written even when there is no room for a single text, so NULL buffers with
    // size 0 are a way to get just these.
    EXPECT_EQ(none.timelimit, 3600u);

    // Timestamps only when asked for, and empty.
    for (unsigned size : {1u, 2u, static_cast<unsigned>(Taken::kRoom)}) {
        Taken d(Taken::kRoom, size);
        ASSERT_EQ(d.first(t), 0) << "timestamp size " << size;
        EXPECT_TRUE(holds(d.validafter, size, "")) << "timestamp size " << size;
        EXPECT_TRUE(holds(d.validuntil, size, "")) << "timestamp size " << size;
    }

    // The second destination has only its address: the request's numbers, no device.
    Taken d;
    // The calls above have left the first destination current, so this moves to the second.
    ASSERT_EQ(d.next(t, 3), 0);
    EXPECT_EQ(Taken::text(d.dest), "[192.0.2.30]:5060");
    EXPECT_EQ(Taken::text(d.destdev), "");
    EXPECT_EQ(Taken::text(d.called), "100");
    EXPECT_EQ(Taken::text(d.calling), "4045551000");
    EXPECT_EQ(d.timelimit, 0u);
}

TEST_F(Routing, DestinationCallsRefuseMissingBuffers) {
    OSPTTRANHANDLE t = requested(provider("destinations.xml"), to("100"), 2);
    // A destination is taken first, so the calls below are in order and a refusal can only be due
    // to the argument that is missing or out of range.
    ASSERT_EQ(Taken().first(t), 0);
    const std::string before = describe(t);
    char buffer[8];
    int npdi = 0;
    struct Case {
        const char *name;
        std::function<int()> call;
        int expected;
    };
    // Each call has one fault. Where the destination functions are called directly, the other
    // sizes are 0, which makes their NULL buffers acceptable, so only the buffer with a size of 8
    // is left to complain about.
    const Case cases[] = {
        {"first, text buffers NULL",
         [&] {
             Taken d;
             d.null_buffers = true;
             return d.first(t);
         },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"first, timestamp buffers NULL",
         [&] {
             return OSPPTransactionGetFirstDestination(t, 8, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                                       0, nullptr, nullptr, nullptr);
         },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"next, dest NULL",
         [&] {
             return OSPPTransactionGetNextDestination(t, 1, 0, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, 0, nullptr, 0, nullptr, 8, nullptr,
                                                      0, nullptr, nullptr, nullptr);
         },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"next, destdev NULL",
         [&] {
             return OSPPTransactionGetNextDestination(t, 1, 0, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                                      8, nullptr, nullptr, nullptr);
         },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"OSP enabled, no out", [&] { return OSPPTransactionIsDestOSPEnabled(t, nullptr); },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"protocol, no out", [&] { return OSPPTransactionGetDestProtocol(t, nullptr); },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"network id NULL", [&] { return OSPPTransactionGetDestinationNetworkId(t, 8, nullptr); },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"CNAM NULL", [&] { return OSPPTransactionGetCNAM(t, 8, nullptr); },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"rn NULL",
         [&] {
             return OSPPTransactionGetNumberPortabilityParameters(t, 8, nullptr, 8, buffer, &npdi);
         },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"cic NULL",
         [&] {
             return OSPPTransactionGetNumberPortabilityParameters(t, 8, buffer, 8, nullptr, &npdi);
         },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"operator name NULL",
         [&] { return OSPPTransactionGetOperatorName(t, OSPC_OPNAME_MCC, 8, nullptr); },
         OSPC_ERR_TRAN_BAD_ARGS},
        {"operator kind past the last",
         [&] { return OSPPTransactionGetOperatorName(t, OSPC_OPNAME_NUMBER, 8, buffer); },
         OSPC_ERR_TRAN_BAD_VALUE},
    };
    for (const Case &c : cases) {
        // Filled again for each case. The portability query has two buffers, and when one is NULL
        // the other must not have been written before the refusal.
        memset(buffer, kFill, sizeof buffer);
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // For GetNextDestination this also means that the reason was not stored and the position
        // did not move: the arguments are checked before anything is done.
        EXPECT_EQ(describe(t), before) << c.name;
        EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](char b) { return b == kFill; }))
            << c.name;
    }
}

TEST_F(Routing, DestinationQueriesAnswerFromTheTable) {
    OSPTTRANHANDLE t = requested(provider("destinations.xml"), to("100"), 2);
    struct Expected {
        OSPE_DEST_OSPENABLED enabled;
        OSPE_PROTOCOL_NAME protocol;
        std::string network_id, cnam, rn, cic;
        int npdi;
        // Indexed by the operator name's number, so the order of the texts below has to follow the
        // enum.
        std::string operators[OSPC_OPNAME_NUMBER];
    };
    // The second destination has nothing set but its address. Its texts must come back empty and
    // its npdi as 0, and the queries succeed all the same: a value missing from the table is not
    // an error.
    const Expected destinations[] = {
        {OSPC_DOSP_FALSE,
         OSPC_PROTNAME_Q931,
         "NET7",
         "Alice",
         "4045559999",
         "0288",
         1,
         {"1234", "5678", "OCN9", "Carrier A", "Carrier B", "310", "260"}},
        {OSPC_DOSP_TRUE, OSPC_PROTNAME_SIP, "", "", "", "", 0, {"", "", "", "", "", "", ""}},
    };
    for (size_t k = 0; k < 2; ++k) {
        const Expected &e = destinations[k];
        const std::string where = "destination " + std::to_string(k + 1);
        Taken d;
        ASSERT_EQ(k == 0 ? d.first(t) : d.next(t, 1), 0) << where;
        OSPE_DEST_OSPENABLED enabled = OSPC_DOSP_UNDEFINED;
        EXPECT_EQ(OSPPTransactionIsDestOSPEnabled(t, &enabled), 0) << where;
        EXPECT_EQ(enabled, e.enabled) << where;
        OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_NUMBER;
        EXPECT_EQ(OSPPTransactionGetDestProtocol(t, &protocol), 0) << where;
        EXPECT_EQ(protocol, e.protocol) << where;
        // Each text whole, and cut to a buffer of 4.
        for (unsigned size : {static_cast<unsigned>(Taken::kRoom), 4u}) {
            const std::string at = where + ", size " + std::to_string(size);
            char a[Taken::kRoom];
            char b[Taken::kRoom];
            memset(a, kFill, sizeof a);
            EXPECT_EQ(OSPPTransactionGetDestinationNetworkId(t, size, a), 0) << at;
            EXPECT_TRUE(holds(a, size, e.network_id)) << at;
            // Filled again before each query, because holds wants every byte after the terminator
            // to be '#'. What is left of a longer text from the query before would look like a
            // write past the end.
            memset(a, kFill, sizeof a);
            EXPECT_EQ(OSPPTransactionGetCNAM(t, size, a), 0) << at;
            EXPECT_TRUE(holds(a, size, e.cnam)) << at;
            memset(a, kFill, sizeof a);
            memset(b, kFill, sizeof b);
            int npdi = kSentinel;
            EXPECT_EQ(OSPPTransactionGetNumberPortabilityParameters(t, size, a, size, b, &npdi), 0)
                << at;
            EXPECT_TRUE(holds(a, size, e.rn)) << at;
            EXPECT_TRUE(holds(b, size, e.cic)) << at;
            EXPECT_EQ(npdi, e.npdi) << at;
            // Walks the enum from 0 up to the value past its last, so a kind added to the enum is
            // asked for here too, and needs a text in each Expected.
            for (int kind = 0; kind < OSPC_OPNAME_NUMBER; ++kind) {
                memset(a, kFill, sizeof a);
                EXPECT_EQ(OSPPTransactionGetOperatorName(t, static_cast<OSPE_OPERATOR_NAME>(kind),
                                                         size, a),
                          0)
                    << at << ", operator name " << kind;
                EXPECT_TRUE(holds(a, size, e.operators[kind])) << at << ", operator name " << kind;
            }
        }
        // A size of 0 and no npdi: nothing written, no complaint.
        EXPECT_EQ(OSPPTransactionGetNumberPortabilityParameters(t, 0, nullptr, 0, nullptr, nullptr),
                  0)
            << where;
        EXPECT_EQ(OSPPTransactionGetCNAM(t, 0, nullptr), 0) << where;
    }
}

TEST_F(Routing, DestinationWordsAndNumbers) {
    OSPTTRANHANDLE t = requested(provider("destinations.xml"), to("200"), 8);
    struct Case {
        const char *address;
        OSPE_PROTOCOL_NAME protocol;
        OSPE_DEST_OSPENABLED enabled;
        int npdi;
        unsigned time_limit;
    };
    // The last row has the largest time limit an unsigned can hold. One more is refused when the
    // table is read, which BadRouteTablesFailTheProvider checks with 4294967296.
    const Case cases[] = {
        {"w1", OSPC_PROTNAME_SIP, OSPC_DOSP_UNKNOWN, 1, 0},
        {"w2", OSPC_PROTNAME_SKYPE, OSPC_DOSP_TRUE, 1, 0},
        {"w3", OSPC_PROTNAME_IAX, OSPC_DOSP_FALSE, 0, 0},
        {"w4", OSPC_PROTNAME_UNKNOWN, OSPC_DOSP_TRUE, 0, 0},
        {"w5", OSPC_PROTNAME_UNDEFINED, OSPC_DOSP_TRUE, 0, 0},
        {"w6", OSPC_PROTNAME_SMPP, OSPC_DOSP_TRUE, 1, 0},
        {"w7", static_cast<OSPE_PROTOCOL_NAME>(-3), OSPC_DOSP_TRUE, 0, 0},
        {"w8", OSPC_PROTNAME_Q931, OSPC_DOSP_TRUE, 0, UINT32_MAX},
    };
    bool first = true;
    for (const Case &c : cases) {
        Taken d;
        ASSERT_EQ(first ? d.first(t) : d.next(t, 1), 0) << c.address;
        first = false;
        // Comes before the other checks because the address tells which destination this is. If
        // the order were off, the messages after it would blame the wrong row.
        EXPECT_EQ(Taken::text(d.dest), c.address);
        EXPECT_EQ(d.timelimit, c.time_limit) << c.address;
        // Starts at a value that no row expects, as does enabled below, so a query that returned 0
        // without writing would fail.
        OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_NUMBER;
        EXPECT_EQ(OSPPTransactionGetDestProtocol(t, &protocol), 0) << c.address;
        EXPECT_EQ(protocol, c.protocol) << c.address;
        OSPE_DEST_OSPENABLED enabled = OSPC_DOSP_UNDEFINED;
        EXPECT_EQ(OSPPTransactionIsDestOSPEnabled(t, &enabled), 0) << c.address;
        EXPECT_EQ(enabled, c.enabled) << c.address;
        int npdi = kSentinel;
        // Size 0 for both texts, so that this asks for the npdi alone.
        EXPECT_EQ(OSPPTransactionGetNumberPortabilityParameters(t, 0, nullptr, 0, nullptr, &npdi),
                  0)
            << c.address;
        EXPECT_EQ(npdi, c.npdi) << c.address;
    }
}

TEST_F(Routing, DestinationFaultsFromTheTable) {
    OSPTTRANHANDLE t = requested(provider("destinations.xml"), to("300"), 3);
    char text[16];
    int npdi = kSentinel;
    OSPE_DEST_OSPENABLED enabled = OSPC_DOSP_UNDEFINED;
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_NUMBER;
    struct Query {
        const char *name;
        std::function<int()> call;
        // A plain function pointer: the checks capture nothing and get the values as arguments.
        // Each looks only at what its own query could have written.
        bool (*untouched)(const char *text, int npdi, OSPE_DEST_OSPENABLED, OSPE_PROTOCOL_NAME);
    };
    auto text_untouched = [](const char *b, int n, OSPE_DEST_OSPENABLED,
                             OSPE_PROTOCOL_NAME) -> bool {
        // The first byte is enough, since even an empty text would put its terminator there. npdi
        // matters to the portability query only; the other queries do not receive it, so for them
        // that part holds anyway.
        return b[0] == kFill && n == kSentinel;
    };
    const Query queries[] = {
        {"IsDestOSPEnabled", [&] { return OSPPTransactionIsDestOSPEnabled(t, &enabled); },
         [](const char *, int, OSPE_DEST_OSPENABLED e, OSPE_PROTOCOL_NAME) {
             return e == OSPC_DOSP_UNDEFINED;
         }},
        {"GetDestProtocol", [&] { return OSPPTransactionGetDestProtocol(t, &protocol); },
         [](const char *, int, OSPE_DEST_OSPENABLED, OSPE_PROTOCOL_NAME p) {
             return p == OSPC_PROTNAME_NUMBER;
         }},
        {"GetDestinationNetworkId",
         [&] { return OSPPTransactionGetDestinationNetworkId(t, sizeof text, text); },
         text_untouched},
        {"GetCNAM", [&] { return OSPPTransactionGetCNAM(t, sizeof text, text); }, text_untouched},
        {"GetNumberPortabilityParameters",
         [&] {
             return OSPPTransactionGetNumberPortabilityParameters(t, sizeof text, text, sizeof text,
                                                                  text, &npdi);
         },
         text_untouched},
        {"GetOperatorName",
         [&] { return OSPPTransactionGetOperatorName(t, OSPC_OPNAME_OCN, sizeof text, text); },
         text_untouched},
    };
    // What each query gives on each destination: 0 or the table's error.
    struct Step {
        const char *name;
        std::function<int(Taken &)> take;
        int take_expected;
        const char *address; // written when taken
        int expected[6];     // per query, in the order above
    };
    // Destinations 1 and 3 have an error for the call that fetches them but answer the queries.
    // Destination 2 is fetched without trouble and its queries fail, with 4002 for OSP enabled,
    // 4001 for the protocol and 4003 for the four that return texts. So the error for fetching and
    // those for the queries are independent.
    const Step steps[] = {
        {"destination 1 (error)",
         [&](Taken &d) { return d.first(t); },
         4000,
         nullptr,
         {0, 0, 0, 0, 0, 0}},
        {"destination 2 (query faults)",
         [&](Taken &d) { return d.next(t, 21); },
         0,
         "[192.0.2.41]:5060",
         {4002, 4001, 4003, 4003, 4003, 4003}},
        {"destination 3 (error)",
         [&](Taken &d) { return d.next(t, 22); },
         4004,
         nullptr,
         {0, 0, 0, 0, 0, 0}},
    };
    unsigned position = 0;
    for (const Step &s : steps) {
        ++position;
        Taken d;
        EXPECT_EQ(s.take(d), s.take_expected) << s.name;
        if (s.address != nullptr) {
            EXPECT_EQ(Taken::text(d.dest), s.address) << s.name;
        } else {
            // The fetch returns the table's error and writes nothing, yet the destination becomes
            // the current one, so the walk can go on from there with the next call.
            EXPECT_TRUE(d.all_untouched()) << s.name;
        }
        // The position moved onto it either way.
        EXPECT_EQ(info_of(t).current_destination, position) << s.name;
        for (size_t q = 0; q < std::size(queries); ++q) {
            // Reset before each query, as the check below asks whether this one query wrote and
            // not any before it.
            memset(text, kFill, sizeof text);
            npdi = kSentinel;
            enabled = OSPC_DOSP_UNDEFINED;
            protocol = OSPC_PROTNAME_NUMBER;
            EXPECT_EQ(queries[q].call(), s.expected[q]) << s.name << ": " << queries[q].name;
            // Works in both directions: a query that fails must leave its out arguments alone, and
            // one that returns 0 must have written something.
            EXPECT_EQ(queries[q].untouched(text, npdi, enabled, protocol), s.expected[q] != 0)
                << s.name << ": " << queries[q].name;
        }
    }
    // The faulty first destination's own CNAM was answered above; check its value.
    Taken again;
    // Starting over gives the same error again; the fault belongs to the destination and is not
    // used up by the first try.
    ASSERT_EQ(again.first(t), 4000);
    char cnam[16];
    ASSERT_EQ(OSPPTransactionGetCNAM(t, sizeof cnam, cnam), 0);
    EXPECT_STREQ(cnam, "first");
    Taken past;
    ASSERT_EQ(past.next(t, 23), 0); // destination 2 again
    ASSERT_EQ(past.next(t, 24), 4004);
    EXPECT_EQ(past.next(t, 25), OSPC_ERR_TRAN_NO_DESTINATION);
    // The second walk overwrites the reasons of the first: 23 and 24 take the place of 21 and 22,
    // and 25 goes to the last destination, which had none before.
    const std::vector<std::optional<OSPEFAILREASON>> reasons = {23, 24, 25};
    EXPECT_EQ(info_of(t).failure_reasons, reasons);
}

// ---- Route tables ---------------------------------------------------------------------------

TEST_F(Routing, BadRouteTablesFailTheProvider) {
    struct Case {
        const char *name;
        std::optional<std::string> xml; // nullopt: no such file
        std::string reason;             // after "PATH:LINE: ", or "PATH: " for line 0
        unsigned long line;
        bool expat_reason = false; // reason is expat's: only its start is compared
    };
    const Case cases[] = {
        {"missing file", std::nullopt, "cannot open: No such file or directory", 0},
        {"empty file", "", "no element found", 1, true},
        {"not XML", "routes\n", "syntax error", 1, true},
        {"unclosed element", "<routes>\n  <route>\n</routes>\n", "mismatched tag", 3, true},
        {"two roots", "<routes/>\n<routes/>\n", "junk after document element", 2, true},
        {"bad character reference", "<routes>\n<route called=\"&#0;\"/>\n</routes>\n",
         "reference to invalid character number", 2, true},
        {"wrong root", "<route/>\n", "the root element must be <routes>, not <route>", 1},
        {"unknown element", "<routes>\n  <path/>\n</routes>\n", "unknown element <path>", 2},
        {"unknown element inside a destination",
         "<routes><route>\n<destination address=\"a\">\n<note/></destination></route></routes>",
         "unknown element <note>", 3},
        {"destination outside a route", "<routes>\n<destination address=\"a\"/>\n</routes>",
         "<destination> is not allowed inside <routes>", 2},
        {"route inside a route", "<routes><route>\n<route/></route></routes>",
         "<route> is not allowed inside <route>", 2},
        {"destination inside a destination",
         "<routes><route><destination address=\"a\">\n<destination address=\"b\"/>"
         "</destination></route></routes>",
         "<destination> is not allowed inside <destination>", 2},
        {"text inside", "<routes>\n  <route>hello</route>\n</routes>", "text is not allowed here",
         2},
        {"a DOCTYPE", "<!DOCTYPE routes [<!ENTITY a \"b\">]>\n<routes/>",
         "a DOCTYPE is not allowed", 1},
        {"attribute on routes", "<routes version=\"1\"/>",
         "unknown attribute 'version' on <routes>", 1},
        {"unknown route attribute", "<routes>\n<route prefix=\"1\"/></routes>",
         "unknown attribute 'prefix' on <route>", 2},
        {"unknown destination attribute",
         "<routes><route>\n<destination address=\"a\" port=\"5060\"/></route></routes>",
         "unknown attribute 'port' on <destination>", 2},
        {"attribute names are exact",
         "<routes><route>\n<destination Address=\"a\"/></route></routes>",
         "unknown attribute 'Address' on <destination>", 2},
        {"missing address", "<routes><route>\n\n<destination protocol=\"sip\"/></route></routes>",
         "missing attribute 'address' on <destination>", 3},
        {"empty address", "<routes><route><destination address=\"\"/></route></routes>",
         "bad value '' for 'address' on <destination>", 1},
        {"bad protocol word",
         "<routes><route><destination address=\"a\" protocol=\"sips\"/></route></routes>",
         "bad value 'sips' for 'protocol' on <destination>", 1},
        {"protocol number with a sign",
         "<routes><route><destination address=\"a\" protocol=\"+1\"/></route></routes>",
         "bad value '+1' for 'protocol' on <destination>", 1},
        {"negative time limit",
         "<routes><route><destination address=\"a\" time-limit=\"-1\"/></route></routes>",
         "bad value '-1' for 'time-limit' on <destination>", 1},
        {"time limit with a unit",
         "<routes><route><destination address=\"a\" time-limit=\"60s\"/></route></routes>",
         "bad value '60s' for 'time-limit' on <destination>", 1},
        {"time limit too large",
         "<routes><route><destination address=\"a\" time-limit=\"4294967296\"/></route></routes>",
         "bad value '4294967296' for 'time-limit' on <destination>", 1},
        {"bad npdi", "<routes><route><destination address=\"a\" npdi=\"maybe\"/></route></routes>",
         "bad value 'maybe' for 'npdi' on <destination>", 1},
        {"bad osp-enabled",
         "<routes><route><destination address=\"a\" osp-enabled=\"true\"/></route></routes>",
         "bad value 'true' for 'osp-enabled' on <destination>", 1},
        {"destination error 0",
         "<routes><route><destination address=\"a\" error=\"0\"/></route></routes>",
         "bad value '0' for 'error' on <destination>", 1},
        {"negative query error",
         "<routes><route><destination address=\"a\" query-error=\"-5\"/></route></routes>",
         "bad value '-5' for 'query-error' on <destination>", 1},
        {"protocol error not a number",
         "<routes><route><destination address=\"a\" protocol-error=\"x\"/></route></routes>",
         "bad value 'x' for 'protocol-error' on <destination>", 1},
        {"osp-enabled error too large",
         "<routes><route><destination address=\"a\" osp-enabled-error=\"2147483648\"/>"
         "</route></routes>",
         "bad value '2147483648' for 'osp-enabled-error' on <destination>", 1},
        {"empty route error", "<routes><route called=\"1\" error=\"\"/></routes>",
         "bad value '' for 'error' on <route>", 1},
        {"route report error with a sign", "<routes><route report-error=\"+3\"/></routes>",
         "bad value '+3' for 'report-error' on <route>", 1},
        {"route error with a destination",
         "<routes><route error=\"13080\">\n<destination address=\"a\"/></route></routes>",
         "a <route> with an error has no <destination>", 2},
        {"bad one after good ones",
         "<routes>\n<route called=\"1\"><destination address=\"a\"/></route>\n"
         "<route called=\"2\"><destination address=\"b\" npdi=\"2\"/></route>\n</routes>\n",
         "bad value '2' for 'npdi' on <destination>", 3},
    };
    for (const Case &c : cases) {
        reset_toolkit();
        // This name is never written to the folder, so the case without XML really has no file to
        // open.
        fs::path path = dir() / "missing.xml";
        if (c.xml) {
            path = write("table.xml", *c.xml);
        }
        OSPTPROVHANDLE p = kSentinel;
        EXPECT_EQ(make_provider({"file:" + path.string()}, &p), OSPC_ERR_PROV_BAD_ROUTE_TABLE)
            << c.name;
        // A refused creation must neither write the handle nor leave a provider behind, which the
        // next line counts.
        EXPECT_EQ(p, kSentinel) << c.name;
        EXPECT_EQ(osptk_test_live_providers(), 0) << c.name;
        const std::string where =
            path.string() + (c.line != 0 ? ":" + std::to_string(c.line) : std::string()) + ": ";
        const std::string why = last_route_table_error();
        if (c.expat_reason) {
            // The path and line are the toolkit's and are still compared exactly. Only what expat
            // may add after the start of its message is left open.
            EXPECT_EQ(why.substr(0, where.size() + c.reason.size()), where + c.reason) << c.name;
        } else {
            EXPECT_EQ(why, where + c.reason) << c.name;
        }
    }
}

TEST_F(Routing, EveryTableOfTheProviderIsChecked) {
    const fs::path bad = write("bad.xml", "<routes><bad/></routes>");
    // A table with no routes at all is valid; it simply answers each request without a
    // destination.
    const fs::path good = write("good.xml", "<routes/>");
    struct Case {
        const char *name;
        std::vector<std::string> urls;
        int expected;
    };
    // One bad table fails the whole provider, wherever it stands in the list and even when a
    // server comes before it and could have been used. The faults thus show when the provider is
    // made and not at some later request.
    const Case cases[] = {
        {"good tables", {"file:" + good.string(), table_url("routing.xml")}, 0},
        {"bad after good",
         {"file:" + good.string(), "file:" + bad.string()},
         OSPC_ERR_PROV_BAD_ROUTE_TABLE},
        {"bad after a server",
         {"http://osp.example.net", "file:" + bad.string()},
         OSPC_ERR_PROV_BAD_ROUTE_TABLE},
        {"a directory", {"file:" + dir().string()}, OSPC_ERR_PROV_BAD_ROUTE_TABLE},
        {"a table on another host",
         {"file://example.net" + good.string()},
         OSPC_ERR_PROV_BAD_ROUTE_TABLE},
        {"no path", {"file:"}, OSPC_ERR_PROV_BAD_ROUTE_TABLE},
        {"no path after the slashes", {"file://"}, OSPC_ERR_PROV_BAD_ROUTE_TABLE},
        // Other faults come first: the files are not read then.
        {"bad setting and a bad table", {"file:" + bad.string(), "ftp://x"}, OSPC_ERR_PROV_BAD_URL},
    };
    for (const Case &c : cases) {
        reset_toolkit();
        OSPTPROVHANDLE p = kSentinel;
        EXPECT_EQ(make_provider(c.urls, &p), c.expected) << c.name;
        EXPECT_EQ(osptk_test_live_providers(), c.expected == 0 ? 1 : 0) << c.name;
        // There must be an error text exactly when the code says that a table was bad. For the
        // last case the text has to be empty, which shows that the bad table was not looked at and
        // that nothing was left over from the case before.
        EXPECT_EQ(last_route_table_error().empty(), c.expected != OSPC_ERR_PROV_BAD_ROUTE_TABLE)
            << c.name << ": " << last_route_table_error();
        if (c.expected == 0) {
            EXPECT_EQ(OSPPProviderDelete(p, 0), 0) << c.name;
        }
    }
}

TEST_F(Routing, TablePathsAbsoluteAndRelative) {
    // The same table goes into every place, so the cases differ only in whether the file is found.
    const std::string table = "<routes><route><destination address=\"[192.0.2.99]\"/></route>"
                              "</routes>";
    const fs::path conf = dir() / "conf";
    fs::create_directories(conf / "sub");
    // An empty folder to run from. If a path meant for the conf dir were looked up in the current
    // directory instead, nothing would be found there and the case would fail.
    fs::create_directories(dir() / "elsewhere");
    write("conf/routes.xml", table);
    write("conf/sub/routes.xml", table);
    write("cwd.xml", table);
    const fs::path old_cwd = fs::current_path();
    struct Case {
        const char *name;
        std::optional<std::string> conf_dir; // QORIX_CONF_DIR; nullopt: unset
        bool in_dir;                         // run from dir() rather than elsewhere
        std::string url;
        std::string missing; // "" when found; else the path the error names
    };
    // An empty QORIX_CONF_DIR counts as not set. The path named in an error is the one that was
    // opened: with a conf dir it is the joined path, and without one it is the relative path as
    // given.
    const Case cases[] = {
        {"absolute", std::nullopt, false, "file:" + (conf / "routes.xml").string(), ""},
        {"absolute, three slashes", std::nullopt, false, "file://" + (conf / "routes.xml").string(),
         ""},
        {"absolute on localhost", std::nullopt, false,
         "file://localhost" + (conf / "routes.xml").string(), ""},
        {"absolute ignores the conf dir", "/nonexistent", false,
         "file:" + (conf / "routes.xml").string(), ""},
        {"relative to the conf dir", conf.string(), false, "file:routes.xml", ""},
        {"conf dir with a trailing slash", conf.string() + "/", false, "file:sub/routes.xml", ""},
        {"relative, missing in the conf dir", conf.string(), false, "file:cwd.xml",
         (conf / "cwd.xml").string()},
        {"relative to the current directory", std::nullopt, true, "file:cwd.xml", ""},
        {"empty conf dir: the current directory", "", true, "file:conf/routes.xml", ""},
        {"relative, missing in the current directory", std::nullopt, true, "file:routes.xml",
         "routes.xml"},
    };
    for (const Case &c : cases) {
        reset_toolkit();
        if (c.conf_dir) {
            setenv("QORIX_CONF_DIR", c.conf_dir->c_str(), 1);
        } else {
            unsetenv("QORIX_CONF_DIR");
        }
        fs::current_path(c.in_dir ? dir() : dir() / "elsewhere");
        OSPTPROVHANDLE p = kSentinel;
        int rc = make_provider({c.url}, &p);
        // Put back before any check. An ASSERT that failed first would leave the process in a
        // folder that TearDown removes, and the tests after it would start in a directory that no
        // longer exists.
        fs::current_path(old_cwd);
        if (!c.missing.empty()) {
            EXPECT_EQ(rc, OSPC_ERR_PROV_BAD_ROUTE_TABLE) << c.name;
            EXPECT_EQ(last_route_table_error(),
                      c.missing + ": cannot open: No such file or directory")
                << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name << ": " << last_route_table_error();
        // The table is kept: the request needs no file, wherever it runs from.
        unsetenv("QORIX_CONF_DIR");
        // The route has no condition, so any number will do.
        OSPTTRANHANDLE t = requested(p, to("1"), 1);
        Taken d;
        ASSERT_EQ(d.first(t), 0) << c.name;
        EXPECT_EQ(Taken::text(d.dest), "[192.0.2.99]") << c.name;
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0) << c.name;
    }
}

TEST_F(Routing, TableIsReadOnceAtProviderCreation) {
    const fs::path path =
        write("once.xml", "<routes><route><destination address=\"before\"/></route></routes>");
    OSPTPROVHANDLE p = kSentinel;
    ASSERT_EQ(make_provider({"file:" + path.string()}, &p), 0);
    // The same path with other contents, while the provider lives. The answer must still be
    // "before", so the table is held in memory and not read again for each request.
    write("once.xml", "<routes><route><destination address=\"after\"/></route></routes>");
    OSPTTRANHANDLE t = requested(p, to("1"), 1);
    Taken d;
    ASSERT_EQ(d.first(t), 0);
    EXPECT_EQ(Taken::text(d.dest), "before");
    fs::remove(path);
    OSPTTRANHANDLE u = requested(p, to("1"), 1);
    ASSERT_EQ(d.first(u), 0);
    EXPECT_EQ(Taken::text(d.dest), "before");
    // A provider made now sees the file as it is.
    OSPTPROVHANDLE q = kSentinel;
    // By now the file is gone, so a new provider fails although the old one still answers from the
    // same path: what one provider has read is not shared with the next.
    EXPECT_EQ(make_provider({"file:" + path.string()}, &q), OSPC_ERR_PROV_BAD_ROUTE_TABLE);
}

// ---- Transactions of a deleted provider -----------------------------------------------------

TEST_F(Routing, ProviderDeleteEndsItsTransactions) {
    OSPTPROVHANDLE p = provider("routing.xml");
    OSPTTRANHANDLE t = requested(p, to("777"), 7);
    // With a destination taken and six more to come, the next call would work, so the refusal
    // below can come only from the provider's deletion.
    ASSERT_EQ(Taken().first(t), 0);
    ASSERT_EQ(OSPPProviderDelete(p, 0), 0);
    Taken d;
    EXPECT_EQ(d.next(t, 1), OSPC_ERR_TRAN_INVALID_HANDLE);
    EXPECT_EQ(OSPPTransactionGetContext(t, nullptr), nullptr);
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_NUMBER;
    EXPECT_EQ(OSPPTransactionGetDestProtocol(t, &protocol), OSPC_ERR_TRAN_INVALID_HANDLE);
    osptk_test_transaction i{};
    EXPECT_FALSE(osptk_test_transaction_info(t, &i));
}

// ---- Test switches --------------------------------------------------------------------------

TEST_F(Routing, ForcedFailuresOfTheNewOperations) {
    OSPTPROVHANDLE p = provider("destinations.xml");
    char text[8];
    int npdi = kSentinel;
    OSPE_DEST_OSPENABLED enabled = OSPC_DOSP_UNDEFINED;
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_NUMBER;
    // Its address is a start value for context that is not NULL, which makes it visible that the
    // failing call returned NULL itself. The contents are not used.
    static OSPTTRANS unset_context;
    OSPTTRANS *context = nullptr;
    int context_error = 0;
    enum Stage { kFresh, kRequested, kTaken };
    struct Case {
        const char *operation;
        // kTaken includes the step for kRequested: any stage other than kFresh makes the request,
        // and kTaken then also takes the first destination.
        Stage stage; // where the transaction must be for the call to work
        std::function<int(OSPTTRANHANDLE)> call;
    };
    const Case cases[] = {
        {"OSPPTransactionSetNetworkIds", kFresh,
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetNetworkIds(t, "a", "b"); }},
        {"OSPPTransactionSetProtocol", kFresh,
         [](OSPTTRANHANDLE t) {
             return OSPPTransactionSetProtocol(t, OSPC_PROTTYPE_SOURCE, OSPC_PROTNAME_SIP);
         }},
        {"OSPPTransactionSetNumberPortability", kFresh,
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetNumberPortability(t, "a", "b", 1); }},
        {"OSPPTransactionSetSIPHeader", kFresh,
         [](OSPTTRANHANDLE t) {
             return OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_TO, OSPC_NFORMAT_URL, "v");
         }},
        {"OSPPTransactionSetDiversion", kFresh,
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetDiversion(t, "u", "h"); }},
        {"OSPPTransactionSetUserAgent", kFresh,
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetUserAgent(t, "ua"); }},
        {"OSPPTransactionSetCustomInfo", kFresh,
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetCustomInfo(t, 0, "i"); }},
        {"OSPPTransactionSetServiceType", kFresh,
         [](OSPTTRANHANDLE t) { return OSPPTransactionSetServiceType(t, OSPC_SERVICE_VIDEO); }},
        {"OSPPTransactionRequestAuthorisation", kFresh,
         [](OSPTTRANHANDLE t) { return to("100").call(t); }},
        {"OSPPTransactionGetContext", kRequested,
         [&](OSPTTRANHANDLE t) {
             // This call returns a pointer, so its error argument is passed on as the result and
             // it fits the same table as the others.
             context = OSPPTransactionGetContext(t, &context_error);
             return context_error;
         }},
        {"OSPPTransactionGetFirstDestination", kRequested,
         [](OSPTTRANHANDLE t) { return Taken().first(t); }},
        {"OSPPTransactionGetNextDestination", kTaken,
         [](OSPTTRANHANDLE t) { return Taken().next(t, 9); }},
        {"OSPPTransactionIsDestOSPEnabled", kTaken,
         [&](OSPTTRANHANDLE t) { return OSPPTransactionIsDestOSPEnabled(t, &enabled); }},
        {"OSPPTransactionGetDestProtocol", kTaken,
         [&](OSPTTRANHANDLE t) { return OSPPTransactionGetDestProtocol(t, &protocol); }},
        {"OSPPTransactionGetDestinationNetworkId", kTaken,
         [&](OSPTTRANHANDLE t) {
             return OSPPTransactionGetDestinationNetworkId(t, sizeof text, text);
         }},
        {"OSPPTransactionGetCNAM", kTaken,
         [&](OSPTTRANHANDLE t) { return OSPPTransactionGetCNAM(t, sizeof text, text); }},
        {"OSPPTransactionGetNumberPortabilityParameters", kTaken,
         [&](OSPTTRANHANDLE t) {
             return OSPPTransactionGetNumberPortabilityParameters(t, sizeof text, text, sizeof text,
                                                                  text, &npdi);
         }},
        {"OSPPTransactionGetOperatorName", kTaken,
         [&](OSPTTRANHANDLE t) {
             return OSPPTransactionGetOperatorName(t, OSPC_OPNAME_SPID, sizeof text, text);
         }},
    };
    int error = 30000;
    for (const Case &c : cases) {
        // Each operation gets a number of its own, the first one 30001, so an error that was set
        // for another operation would not pass as the right one.
        ++error;
        // The provider was made before the loop and is used after each of these resets, so the
        // test depends on reset_toolkit leaving live providers in place.
        reset_toolkit();
        OSPTTRANHANDLE t = transaction(p);
        if (c.stage != kFresh) {
            ASSERT_EQ(to("100").call(t), 0) << c.operation;
        }
        if (c.stage == kTaken) {
            ASSERT_EQ(Taken().first(t), 0) << c.operation;
        }
        memset(text, kFill, sizeof text);
        npdi = kSentinel;
        enabled = OSPC_DOSP_UNDEFINED;
        protocol = OSPC_PROTNAME_NUMBER;
        context = &unset_context;
        osptk_test_fail(c.operation, error);
        const std::string before = describe(t);
        EXPECT_EQ(c.call(t), error) << c.operation;
        // A forced failure has to act before the call does anything. If it came after the work,
        // the read-back would differ here.
        EXPECT_EQ(describe(t), before) << c.operation;
        EXPECT_TRUE(text[0] == kFill && npdi == kSentinel && enabled == OSPC_DOSP_UNDEFINED &&
                    protocol == OSPC_PROTNAME_NUMBER)
            << c.operation;
        if (std::string(c.operation) == "OSPPTransactionGetContext") {
            EXPECT_EQ(context, nullptr) << c.operation;
        }
        // Cleared, the same call works.
        osptk_test_fail(c.operation, 0);
        // Uses the same transaction at the same stage. It can only work if the failed call used
        // nothing up, which matters most for the request, as that is accepted only once.
        EXPECT_EQ(c.call(t), 0) << c.operation;
        EXPECT_EQ(OSPPTransactionDelete(t), 0) << c.operation;
    }
}

TEST_F(Routing, CallRecordOfTheNewOperations) {
    OSPTTRANHANDLE t = transaction(provider("destinations.xml"));
    const std::string h = std::to_string(t);
    // Switched on after the provider and the transaction were made, so the record starts with the
    // first call below. The comparison at the end is for the exact list, so one call too many
    // fails as well.
    osptk_test_record(true);
    std::vector<std::string> expected;
    char text[8];
    int npdi = 0;
    OSPE_DEST_OSPENABLED enabled{};
    OSPE_PROTOCOL_NAME protocol{};
    OSPPTransactionSetNetworkIds(t, "a", "b");
    expected.push_back("OSPPTransactionSetNetworkIds(" + h + ")");
    OSPPTransactionSetProtocol(t, OSPC_PROTTYPE_DESTINATION, OSPC_PROTNAME_UNKNOWN);
    // Enums are recorded as their numbers, here 1 for the destination type and -16 for the unknown
    // protocol. Texts are left out of the record: the "a" and "b" of the call before do not
    // appear.
    expected.push_back("OSPPTransactionSetProtocol(" + h + ",1,-16)");
    OSPPTransactionSetNumberPortability(t, "a", "b", 1);
    expected.push_back("OSPPTransactionSetNumberPortability(" + h + ",1)");
    OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_RPID, OSPC_NFORMAT_URL, "v");
    expected.push_back("OSPPTransactionSetSIPHeader(" + h + ",3,2)");
    OSPPTransactionSetSIPHeader(t, OSPC_SIPHEADER_NUMBER, OSPC_NFORMAT_URL, "v"); // refused
    expected.push_back("OSPPTransactionSetSIPHeader(" + h + ",5,2)");
    OSPPTransactionSetDiversion(t, "u", "h");
    expected.push_back("OSPPTransactionSetDiversion(" + h + ")");
    OSPPTransactionSetUserAgent(t, "ua");
    expected.push_back("OSPPTransactionSetUserAgent(" + h + ")");
    OSPPTransactionSetCustomInfo(t, 6, "i");
    expected.push_back("OSPPTransactionSetCustomInfo(" + h + ",6)");
    OSPPTransactionSetServiceType(t, OSPC_SERVICE_CNAMQUERY);
    expected.push_back("OSPPTransactionSetServiceType(" + h + ",4)");
    // The request has not been made yet, so this call is refused, and it has to be recorded all
    // the same.
    OSPPTransactionGetContext(t, nullptr);
    expected.push_back("OSPPTransactionGetContext(" + h + ")");
    Request r = to("100");
    r.calling_format = OSPC_NFORMAT_URL;
    r.called_format = OSPC_NFORMAT_DISPLAYNAME;
    r.call_ids = {"a", "b", "c"};
    ASSERT_EQ(r.call(t), 0);
    // The numbers are the calling format, the called format and the count of call ids. The two
    // formats differ so that a mix-up of their order would show.
    expected.push_back("OSPPTransactionRequestAuthorisation(" + h + ",2,1,3)");
    // Each size is different, so the record 4,5,6,7,8 proves the order: timestamps, called,
    // calling, dest, destdev. The one buffer serves for all the texts, as its contents do not
    // matter here; its 8 bytes are also the largest size given.
    OSPPTransactionGetFirstDestination(t, 4, text, text, nullptr, nullptr, nullptr, 5, text, 6,
                                       text, 7, text, 8, text, nullptr, nullptr);
    expected.push_back("OSPPTransactionGetFirstDestination(" + h + ",4,5,6,7,8)");
    // 111 is the reason and 0 the timestamp size, which allows NULL for those two buffers. The
    // sizes 1 to 4 again tell the texts apart.
    OSPPTransactionGetNextDestination(t, 111, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                                      text, 2, text, 3, text, 4, text, nullptr, nullptr);
    expected.push_back("OSPPTransactionGetNextDestination(" + h + ",111,0,1,2,3,4)");
    OSPPTransactionIsDestOSPEnabled(t, &enabled);
    expected.push_back("OSPPTransactionIsDestOSPEnabled(" + h + ")");
    OSPPTransactionGetDestProtocol(t, &protocol);
    expected.push_back("OSPPTransactionGetDestProtocol(" + h + ")");
    OSPPTransactionGetDestinationNetworkId(t, 3, text);
    expected.push_back("OSPPTransactionGetDestinationNetworkId(" + h + ",3)");
    OSPPTransactionGetCNAM(t, 2, text);
    expected.push_back("OSPPTransactionGetCNAM(" + h + ",2)");
    OSPPTransactionGetNumberPortabilityParameters(t, 6, text, 7, text, &npdi);
    expected.push_back("OSPPTransactionGetNumberPortabilityParameters(" + h + ",6,7)");
    OSPPTransactionGetOperatorName(t, OSPC_OPNAME_MNC, 5, text);
    // The first number is the kind of name and the second the buffer size, the reverse of a guess
    // made from the other queries, where the size comes right after the handle.
    expected.push_back("OSPPTransactionGetOperatorName(" + h + ",6,5)");
    EXPECT_EQ(osptk_test_calls(), expected);
}

// ---- Concurrency ----------------------------------------------------------------------------

TEST_F(Routing, ConcurrentRequestsOnOneProvider) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    const OSPTPROVHANDLE p = provider("routing.xml");
    struct Route {
        const char *called;
        unsigned destinations;
        const char *first;
    };
    // The expected first destinations hold for the default device and calling number. Between them
    // the routes give the three shapes of an answer: no destination, one, and several.
    const Route routes[] = {
        {"4045552000", 1, "[192.0.2.61]:5060"},
        {"777", 7, "[192.0.2.71]:5060"},
        {"888", 0, nullptr},
        {"2125550000", 1, "[192.0.2.1]:5060"},
    };
    std::atomic<int> failures{0};
    // Sized before the threads start and not resized later. Each thread appends only to its own
    // inner vector, so the ids need no lock.
    std::vector<std::vector<OSPTUINT64>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value, since the loop goes on changing it while the threads start. The
        // rest is captured by reference, which holds because the threads are joined before any of
        // it goes out of scope.
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                // Threads start at different routes and move on each round, so different answers
                // are being made at the same moment. Thread 5 in round 2 takes 7 % 4 = 3, the
                // route for every number.
                const Route &route = routes[(i + round) % std::size(routes)];
                OSPTTRANHANDLE t = kSentinel;
                bool ok =
                    OSPPTransactionNew(p, &t) == 0 && OSPPTransactionSetCustomInfo(t, 0, "x") == 0;
                Request r = to(route.called);
                // Each step runs only if the ones before it worked, so a round counts as one
                // failure at most, wherever it went wrong.
                ok = ok && r.call(t) == 0 && r.numdest == route.destinations;
                OSPTTRANS *context = OSPPTransactionGetContext(t, nullptr);
                ok = ok && context != nullptr;
                if (ok) {
                    // Recorded only for a round that is good so far, so a failed request also
                    // makes the final count of ids too small.
                    ids[i].push_back(context->TransactionID);
                }
                if (ok && route.destinations > 0) {
                    Taken d;
                    ok = d.first(t) == 0 && Taken::text(d.dest) == route.first;
                    Taken n;
                    int next = n.next(t, 47);
                    // With several destinations the second is fetched; with one, the list must be
                    // at its end. 888 does not get here, as it has no destination to start from.
                    ok = ok && next == (route.destinations > 1 ? 0 : OSPC_ERR_TRAN_NO_DESTINATION);
                }
                // The deletion stands before the && so that it runs even when ok is already false.
                // Otherwise a failed round would leave its transaction behind and the count of
                // live ones below would fail as well.
                ok = OSPPTransactionDelete(t) == 0 && ok;
                if (!ok) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    // The threads only count, and the check is made here once they have all been joined.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(osptk_live_transactions(), 0);
    std::set<OSPTUINT64> unique;
    for (const auto &list : ids) {
        unique.insert(list.begin(), list.end());
    }
    // 8 threads with 300 rounds make 2400 ids. A set drops duplicates, so any id given out twice,
    // in one thread or in two, makes it smaller.
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(unique.count(0), 0u);
}

} // namespace
