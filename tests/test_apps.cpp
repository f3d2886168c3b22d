// The dialplan applications: osplookup and ospnext, and the variables they leave on the call.
#include "routing_fixture.h"
#include "whole_number.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Checks a call by its whole list of variables rather than by picked names: variables reads what
// an application left and lookup_vars builds what a lookup should have left. The two are compared
// as ordered lists, so an extra, missing or reordered variable fails the test.
class AppsTest : public RoutingTest {
  protected:
    // Every variable of the call, in the order the applications first wrote them.
    static Vars variables(const TestCall &call) {
        Vars vars;
        for (const auto &name : qorix_channel_variable_names(call.channel)) {
            vars.emplace_back(name, call.get(name.c_str()));
        }
        return vars;
    }

    // The first six variables are expected after every lookup that got as far as reading its
    // argument, failed ones included. A nullptr route or cause means that the variable must not
    // exist, which is not the same as being empty: with no route and cause "111" the list has
    // seven entries.
    static Vars lookup_vars(const std::string &profile, const std::string &handle,
                            const std::string &id, const char *status, const char *total,
                            const char *count, const char *route, const char *cause) {
        Vars vars = {{"osp_profile_name", profile}, {"osp_transaction_handle", handle},
                     {"osp_transaction_id", id},    {"osp_lookup_status", status},
                     {"osp_route_total", total},    {"osp_route_count", count}};
        if (route != nullptr) {
            vars.emplace_back("osp_auto_route", route);
        }
        if (cause != nullptr) {
            vars.emplace_back("osp_termination_cause", cause);
        }
        return vars;
    }
};

// The caller's number in brackets, then module and profile of the sip entry in kAllEndpoints, then
// the called number at the destination's address.
const char kFirstRoute[] =
    "[origination_caller_id_number=4045551000]sipep/external/4045552000@192.0.2.10:5060";
// The second destination of the same called number. It uses the h323 entry, which is the same in
// kAllEndpoints and in the h323_only settings, so both give this text.
const char kSecondRoute[] =
    "[origination_caller_id_number=4045551000]h323ep/default/4045552000@192.0.2.20:1720";

// Each case loads the module with its own settings, runs one lookup on a new call and compares the
// variables, the number of open transactions and the error lines.
TEST_F(AppsTest, LookupOutcomes) {
    // Without a sip endpoint the first destination of 4045552000 cannot be used. The lookup moves
    // on to the second, so the count ends at 2 while the total stays 3.
    const std::string h323_only = R"(<param name="h323" module="h323ep" profile="default"/>)";
    const struct {
        const char *name;
        std::string settings;
        const char *argument;
        const char *called;
        const char *fail; // toolkit operation made to fail, or nullptr
        bool disable;     // the profile's provider taken away
        // The expected texts of the variables; route and cause are nullptr where the variable must
        // be absent.
        const char *status, *total, *count, *route, *cause;
        // Whether a handle other than "-1" and an id other than "0" are expected. A call that is
        // not authorised has the first without the second: its transaction was created but got no
        // id.
        bool has_handle, has_id;
        std::vector<std::string> errors;
    } cases[] = {
        {"profile not found",
         kAllEndpoints,
         "nosuch",
         "4045552000",
         nullptr,
         false,
         "1",
         "0",
         "0",
         nullptr,
         nullptr,
         false,
         false,
         {"osp_do_lookup: Failed to find profile 'nosuch'\n"}},
        {"profile disabled",
         kAllEndpoints,
         "indirect",
         "4045552000",
         nullptr,
         true,
         "1",
         "0",
         "0",
         nullptr,
         nullptr,
         false,
         false,
         {"osp_do_lookup: Disabled profile 'indirect'\n"}},
        {"transaction not created",
         kAllEndpoints,
         "default",
         "4045552000",
         "OSPPTransactionNew",
         false,
         "1",
         "0",
         "0",
         nullptr,
         nullptr,
         false,
         false,
         {"osp_do_lookup: Failed to create transaction handle, error '13020'\n"}},
        {"authorisation failed",
         kAllEndpoints,
         "default",
         "1006",
         nullptr,
         false,
         "1",
         "0",
         "0",
         nullptr,
         nullptr,
         true,
         false,
         {}},
        {"no destination",
         kAllEndpoints,
         "default",
         "1007",
         nullptr,
         false,
         "1",
         "0",
         "0",
         nullptr,
         nullptr,
         true,
         false,
         {}},
        {"none usable",
         kAllEndpoints,
         "default",
         "1002",
         nullptr,
         false,
         "1",
         "2",
         "2",
         nullptr,
         "111",
         true,
         true,
         {}},
        {"none usable, none rejected for its protocol",
         kAllEndpoints,
         "default",
         "1008",
         nullptr,
         false,
         "1",
         "1",
         "1",
         nullptr,
         nullptr,
         true,
         true,
         {"osp_check_destination: Failed to get destination OSP version, error '13061'\n"}},
        {"success",
         kAllEndpoints,
         "default",
         "4045552000",
         nullptr,
         false,
         "0",
         "3",
         "1",
         kFirstRoute,
         nullptr,
         true,
         true,
         {}},
        {"success at the second",
         h323_only,
         "default",
         "4045552000",
         nullptr,
         false,
         "0",
         "3",
         "2",
         kSecondRoute,
         nullptr,
         true,
         true,
         {}},
        {"the argument's own case and a second word",
         kAllEndpoints,
         "DEFAULT extra",
         "4045552000",
         nullptr,
         false,
         "0",
         "3",
         "1",
         kFirstRoute,
         nullptr,
         true,
         true,
         {}},
        {"blanks only: the default profile",
         kAllEndpoints,
         "   ",
         "4045552000",
         nullptr,
         false,
         "0",
         "3",
         "1",
         kFirstRoute,
         nullptr,
         true,
         true,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load_with(c.settings);
        // Armed after load_with, so that loading is not what fails. The code 13020 comes back in
        // the error line the case expects.
        if (c.fail != nullptr) {
            osptk_test_fail(c.fail, 13020);
        }
        // Read in every case, not just the disabling one, so that the provider can be put back
        // below without a condition. An invalid handle is what makes the lookup treat the profile
        // as disabled.
        OSPTPROVHANDLE saved = profile("indirect")->provider;
        if (c.disable) {
            profile("indirect")->provider = OSPC_INVALID_HANDLE;
        }
        TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", c.called);
        int transactions = osptk_live_transactions();
        osp_lookup_function(call.session, c.argument);
        // Put back straight after the lookup, so the profile holds its real provider again when
        // the next case restarts the module.
        profile("indirect")->provider = saved;

        // The profile name expected is the argument up to its first blank, with its case kept:
        // "DEFAULT extra" gives "DEFAULT". With "   " the blank is found at 0, the word is empty
        // and the name is "default". Without a blank, find gives npos and the whole argument is
        // taken.
        std::string word = c.argument;
        word = word.substr(0, word.find(' '));
        std::string profile_name = word.empty() ? "default" : word;
        std::string handle = call.get("osp_transaction_handle");
        std::string id = call.get("osp_transaction_id");
        // Handle and id differ from run to run, so where a case expects them the values just read
        // are passed in as the expected ones. They are checked against the toolkit below.
        EXPECT_EQ(variables(call),
                  lookup_vars(profile_name, c.has_handle ? handle : "-1", c.has_id ? id : "0",
                              c.status, c.total, c.count, c.route, c.cause));
        if (c.has_handle) {
            EXPECT_NE(handle, "-1");
            // The lookup never deletes its transaction, whatever the outcome.
            EXPECT_EQ(osptk_live_transactions(), transactions + 1);
            // The id on the channel must be the one the toolkit holds for the handle on the
            // channel.
            if (c.has_id) {
                EXPECT_EQ(id,
                          std::to_string(transaction(whole_number<int>(handle)).transaction_id));
            }
            // The transaction outlives the lookup, so the test deletes it before the next case
            // reloads the module.
            OSPPTransactionDelete(whole_number<int>(handle));
        } else {
            // A lookup that fails before or while creating its transaction must leave none open.
            EXPECT_EQ(osptk_live_transactions(), transactions);
        }
        EXPECT_EQ(lines(QORIX_LOG_ERROR), c.errors);
    }
}

// The first lookup ends with no usable destination and leaves a cause; the second succeeds and
// writes none. So the cause must be removed and not merely left unwritten, or the old "111" would
// pass for a result of the second lookup.
TEST_F(AppsTest, LookupRunTwiceOverwritesEverything) {
    TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", "1002");
    osp_lookup_function(call.session, "default");
    EXPECT_EQ(call.get("osp_termination_cause"), "111");
    std::string first = call.get("osp_transaction_handle");
    // The lookup takes the called number from the channel's caller profile, so replacing that
    // profile makes the same channel call another number.
    qorix_caller_profile_t *p = qorix_caller_profile_new(call.session, "10.0.0.7:5060",
                                                         "mod_lirrel", "4045551000", "4045552000");
    qorix_channel_set_caller_profile(call.channel, p);
    osp_lookup_function(call.session, "default");
    EXPECT_NE(call.get("osp_transaction_handle"), first);
    EXPECT_EQ(call.get("osp_auto_route"), kFirstRoute);
    EXPECT_EQ(call.get("osp_termination_cause"), "(absent)");
    EXPECT_EQ(call.get("osp_route_total"), "3");
}

// A second lookup on the channel deletes the first one's transaction, unreported, when the
// channel still names it as the first lookup wrote it; a transaction the variables do not name
// exactly is left alone.
TEST_F(AppsTest, LookupRunTwiceDeletesTheEarlierTransaction) {
    // first_called picks how the first lookup ends: with a route, without authorisation, or with
    // destinations none of which can be used. The second lookup calls 4045552000 in every case.
    const struct {
        const char *name;
        const char *first_called;
        // Applied to the variables between the lookups: another call's handle with this
        // channel's id, or this channel's id written otherwise.
        bool other_handle, other_id_text;
        bool deleted;
    } cases[] = {
        {"authorised", "4045552000", false, false, true},
        {"not authorised (id 0)", "9999999999", false, false, true},
        {"none usable", "1002", false, false, true},
        {"another call's handle", "4045552000", true, false, false},
        {"the id written otherwise", "4045552000", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A bystander with a transaction of its own, which has to survive the second lookup in
        // every case, also when the channel under test names its handle.
        TestCall other("mod_lirrel", "10.0.0.7:5060", "4045551000", "4045552000");
        osp_lookup_function(other.session, "default");
        TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", c.first_called);
        osp_lookup_function(call.session, "default");
        const int first = whole_number<int>(call.get("osp_transaction_handle"));
        ASSERT_NE(first, OSPC_INVALID_HANDLE);
        // The handle now belongs to the other call while the id is still this channel's. The pair
        // does not match, so neither transaction may be deleted.
        if (c.other_handle) {
            call.set("osp_transaction_handle", other.get("osp_transaction_handle").c_str());
        }
        // A leading zero keeps the number but changes the text, and that is enough for the earlier
        // transaction to be left alone.
        if (c.other_id_text) {
            call.set("osp_transaction_id", ("0" + call.get("osp_transaction_id")).c_str());
        }
        // Both counts are taken after the first lookups, so what changes from here on is the work
        // of the second one on the channel.
        const int live = osptk_live_transactions();
        const int records = osptk_test_usage_records_written();
        qorix_caller_profile_t *p = qorix_caller_profile_new(
            call.session, "10.0.0.7:5060", "mod_lirrel", "4045551000", "4045552000");
        qorix_channel_set_caller_profile(call.channel, p);
        osp_lookup_function(call.session, "default");
        EXPECT_EQ(call.get("osp_lookup_status"), "0");
        const int second = whole_number<int>(call.get("osp_transaction_handle"));
        osptk_test_transaction t{};
        EXPECT_EQ(osptk_test_transaction_info(first, &t), !c.deleted);
        EXPECT_TRUE(osptk_test_transaction_info(second, &t));
        EXPECT_TRUE(osptk_test_transaction_info(
            whole_number<int>(other.get("osp_transaction_handle")), &t));
        // One opened and one deleted cancel out. With the two calls' transactions open live is 2;
        // it stays 2 where the first is deleted and becomes 3 where it is not.
        EXPECT_EQ(osptk_live_transactions(), live + (c.deleted ? 0 : 1));
        EXPECT_EQ(osptk_test_usage_records_written(), records);
        // Where the second lookup deleted the first transaction, its handle is already gone and
        // the call on it has nothing to delete; its result is ignored. The count of 0 below then
        // shows that no case leaves a transaction to the next.
        for (int handle : {first, second, whole_number<int>(other.get("osp_transaction_handle"))}) {
            OSPPTransactionDelete(handle);
        }
        EXPECT_EQ(osptk_live_transactions(), 0);
    }
}

// Runs ospnext once per case, mostly after a successful lookup, and checks the route it moves to
// and the failure reason it records for the destination just tried.
TEST_F(AppsTest, NextRoute) {
    const struct {
        const char *name;
        std::string settings;
        const char *called;
        bool lookup;
        // "3" is the total for 4045552000, so forcing it makes the list look used up although only
        // the first destination was tried.
        const char *count_before; // forced before ospnext, or nullptr
        // The cause is given by name and expected back as a number: USER_BUSY as 17, NO_ANSWER as
        // 19. Without it a reason of 0 is recorded.
        const char *last_cause;   // last_bridge_hangup_cause, or nullptr
        const char *status, *count, *route, *cause;
        // One entry for each destination of the transaction, std::nullopt where no reason was
        // recorded. Moving on from the first of three after USER_BUSY gives 17 and two empty ones;
        // with the list used up all stay empty and the 17 goes to osp_termination_cause instead.
        std::vector<std::optional<int>> reasons;
        std::vector<std::string> errors;
    } cases[] = {
        {"never looked up",
         kAllEndpoints,
         "4045552000",
         false,
         nullptr,
         "USER_BUSY",
         "1",
         "0",
         nullptr,
         nullptr,
         {},
         {"osp_get_transaction: Failed to get transaction handle'\n"}},
        {"a usable next destination",
         kAllEndpoints,
         "4045552000",
         true,
         nullptr,
         "USER_BUSY",
         "0",
         "2",
         kSecondRoute,
         nullptr,
         {17, std::nullopt, std::nullopt},
         {}},
        {"no bridge cause is reported as 0",
         kAllEndpoints,
         "4045552000",
         true,
         nullptr,
         nullptr,
         "0",
         "2",
         kSecondRoute,
         nullptr,
         {0, std::nullopt, std::nullopt},
         {}},
        {"the list is used up",
         kAllEndpoints,
         "4045552000",
         true,
         "3",
         "USER_BUSY",
         "1",
         "3",
         nullptr,
         "17",
         {std::nullopt, std::nullopt, std::nullopt},
         {}},
        {"used up, no bridge cause",
         kAllEndpoints,
         "4045552000",
         true,
         "3",
         nullptr,
         "1",
         "3",
         nullptr,
         nullptr,
         {std::nullopt, std::nullopt, std::nullopt},
         {}},
        {"the last destination has no endpoint",
         R"(<param name="sip" module="sipep" profile="external"/>)",
         "1001",
         true,
         nullptr,
         "NO_ANSWER",
         "1",
         "2",
         nullptr,
         "111",
         {19, std::nullopt},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load_with(c.settings);
        TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", c.called);
        if (c.lookup) {
            osp_lookup_function(call.session, "default");
            // ospnext carries on from the variables of a successful lookup; without one the checks
            // below would mean nothing.
            ASSERT_EQ(call.get("osp_lookup_status"), "0");
        }
        if (c.count_before != nullptr) {
            call.set("osp_route_count", c.count_before);
        }
        if (c.last_cause != nullptr) {
            call.set("last_bridge_hangup_cause", c.last_cause);
        }
        // Taken after the forced values are set, so the comparison below sees only what ospnext
        // changes.
        Vars before = variables(call);
        qorix_test_log_capture(true);
        osp_next_function(call.session, "an argument that changes nothing");

        EXPECT_EQ(call.get("osp_next_status"), c.status);
        EXPECT_EQ(call.get("osp_route_count"), c.count);
        // In the failing cases with a lookup, that lookup had already written a route. Expecting
        // "(absent)" therefore means that ospnext must remove it, so that the dialplan cannot dial
        // the old destination again.
        EXPECT_EQ(call.get("osp_auto_route"), c.route ? c.route : "(absent)");
        EXPECT_EQ(call.get("osp_termination_cause"), c.cause ? c.cause : "(absent)");
        for (const auto &[name, value] : before) {
            // rfind with position 0 tests for a prefix, so this covers the profile name, the
            // handle and the id. Where no lookup was made none of these names is in before, and
            // nothing is compared.
            if (name.rfind("osp_profile", 0) == 0 || name.rfind("osp_transaction", 0) == 0 ||
                name == "osp_route_total" || name == "osp_lookup_status") {
                EXPECT_EQ(call.get(name.c_str()), value) << name; // not touched
            }
        }
        EXPECT_EQ(lines(QORIX_LOG_ERROR), c.errors);
        if (c.lookup) {
            int handle = whole_number<int>(call.get("osp_transaction_handle"));
            // Only a call that was looked up has a handle to ask the toolkit about.
            EXPECT_EQ(transaction(handle).failure_reasons, c.reasons);
            OSPPTransactionDelete(handle);
        }
    }
}

TEST_F(AppsTest, TheLongestRouteIsWrittenWholeByBoth) {
    TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", "1014");
    osp_lookup_function(call.session, "default");
    std::string route = call.get("osp_auto_route");
    // The closing bracket is at index 510, so the part in brackets takes 511 characters and the
    // rest another 511, 1022 in all. A route cut short in either part fails here.
    EXPECT_EQ(route.size(), 1022u);
    EXPECT_EQ(route.substr(510, 1), "]");
    osp_next_function(call.session, "");
    EXPECT_EQ(call.get("osp_next_status"), "0");
    // The next destination gives the same text, so ospnext must write all 1022 characters as well.
    EXPECT_EQ(call.get("osp_auto_route"), route);
    OSPPTransactionDelete(whole_number<int>(call.get("osp_transaction_handle")));
}

TEST_F(AppsTest, OddInput) {
    // Longer than any sensible name: it must come back whole both in the variable and in the error
    // line.
    const std::string long_name(600, 'p');
    TestCall call;
    osp_lookup_function(call.session, long_name.c_str());
    EXPECT_EQ(call.get("osp_profile_name"), long_name);
    EXPECT_EQ(call.get("osp_lookup_status"), "1");
    EXPECT_EQ(
        lines(QORIX_LOG_ERROR),
        std::vector<std::string>{"osp_do_lookup: Failed to find profile '" + long_name + "'\n"});

    // No digits, a sign alone, a number too large for 64 bits, a hexadecimal prefix and 600
    // digits. The same text is used for handle, total and count, and ospnext must answer each with
    // status "1" and no route.
    const std::string garbage[] = {"", "-", "99999999999999999999", "0x10", std::string(600, '9')};
    for (const std::string &text : garbage) {
        SCOPED_TRACE(text);
        const char *value = text.c_str();
        TestCall next;
        next.set("osp_profile_name", "default")
            .set("osp_transaction_handle", value)
            .set("osp_route_total", value)
            .set("osp_route_count", value);
        // A null argument has to be accepted too.
        osp_next_function(next.session, nullptr);
        EXPECT_EQ(next.get("osp_next_status"), "1");
        EXPECT_EQ(next.get("osp_auto_route"), "(absent)");
    }

    // No channel, and an argument copy that cannot be made.
    qorix_test_log_capture(true);
    osp_lookup_function(nullptr, "default");
    osp_next_function(nullptr, "");
    TestCall oom;
    // Armed once the call exists, so that the first allocation to fail is one made by the lookup,
    // and set back to 0 straight after it.
    qorix_test_pool_fail_at(1);
    osp_lookup_function(oom.session, "default");
    qorix_test_pool_fail_at(0);
    // Without its copy of the argument the lookup stops before writing anything, unlike an unknown
    // profile, which still leaves its name and status "1".
    EXPECT_EQ(qorix_channel_variable_count(oom.channel), 0u);
    EXPECT_EQ(lines(QORIX_LOG_CRIT),
              (std::vector<std::string>{"osp_lookup_function: Failed to find channel\n",
                                        "osp_next_function: Failed to find originator channel\n",
                                        "osp_lookup_function: Failed to allocate parameters\n"}));
}

} // namespace
