// The module loaded with the routing route table: profiles of every work mode and service type,
// and calls whose called number picks a route of tests/fixtures/routing/routes.xml.
#ifndef ZELKOR_TESTS_ROUTING_FIXTURE_H
#define ZELKOR_TESTS_ROUTING_FIXTURE_H

#include <fstream>
#include <sstream>

#include "module_fixture.h"
#include "toolkit_log.h"

// Loads the module on a route table kept in a file and hands tests the steps of a lookup one by
// one. SetUp loads it with an endpoint for each of four protocols, and a test may call load_with
// again to swap the settings under the same profiles. request fills the results for a call, and
// transaction reads back what the toolkit holds for the handle left in them. A transaction opened
// by request is not deleted here.
class RoutingTest : public ModuleTest {
  protected:
    // Module and profile show up in the routes the applications write: the sip entry gives
    // "sipep/external/...".
    static constexpr const char *kAllEndpoints =
        R"(<param name="sip" module="sipep" profile="external"/>
           <param name="h323" module="h323ep" profile="default"/>
           <param name="iax" module="iaxep" profile="default"/>
           <param name="skype" module="skypeep" profile="default"/>)";

    void SetUp() override {
        ModuleTest::SetUp();
        load_with(kAllEndpoints);
    }

    // Loads the module afresh with these settings and the routing profiles.
    void load_with(const std::string &settings) {
        // SetUp has already loaded the module when a test body calls this, hence the restart.
        if (loaded_) {
            restart();
        }
        std::ifstream in(std::string(ZELKOR_FIXTURES) + "/routing/routes.xml");
        std::stringstream routes;
        routes << in.rdbuf();
        write_file("routes.xml", routes.str());
        // settings is pasted in as XML, so it must consist of whole param elements.
        write_conf("<settings>" + settings + R"(</settings><profiles>
          <profile name="default">
            <param name="service-point-url" value="file:routes.xml"/>
            <param name="device-ip" value="10.0.0.1"/>
            <param name="max-destinations" value="5"/>
          </profile>
          <profile name="indirect">
            <param name="service-point-url" value="file:routes.xml"/>
            <param name="work-mode" value="indirect"/>
          </profile>
          <profile name="npquery">
            <param name="service-point-url" value="file:routes.xml"/>
            <param name="device-ip" value="10.0.0.1"/>
            <param name="service-type" value="npquery"/>
          </profile>
          <profile name="nodevice">
            <param name="service-point-url" value="file:routes.xml"/>
            <param name="service-type" value="npquery"/>
          </profile>
        </profiles>)");
        ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
        // Success of load() is not enough: each profile needs its provider too. A failed ASSERT
        // ends load_with only, not the test that called it.
        for (osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
            ASSERT_NE(p->provider, OSPC_INVALID_HANDLE)
                << p->name << ": " << last_route_table_error();
        }
        qorix_test_log_capture(true);
    }

    static osp_profile_t *profile(const char *name) {
        osp_profile_t *p = nullptr;
        EXPECT_EQ(osp_find_profile(name, &p), QORIX_STATUS_SUCCESS) << name;
        return p;
    }

    // Opens a transaction on the profile and requests routes for the call, as the lookup does.
    qorix_status_t request(TestCall &call, osp_results_t *results, const char *name = "default") {
        osp_reset_results(results);
        results->profile = name;
        osp_profile_t *p = profile(name);
        EXPECT_EQ(OSPPTransactionNew(p->provider, &results->transaction), OSPC_ERR_NO_ERROR);
        osp_inbound_t inbound;
        osp_get_inbound(call.channel, &inbound);
        osp_log_authreq(p, &inbound);
        return osp_request_auth(p, &inbound, results);
    }

    // An unknown handle fails the test but does not stop it.
    static osptk_test_transaction transaction(OSPTTRANHANDLE handle) {
        osptk_test_transaction t{};
        EXPECT_TRUE(osptk_test_transaction_info(handle, &t)) << handle;
        return t;
    }
};

#endif
