// OSP messages posted to an ospd by hand, each on a connection of the caller's: authorisations
// for the transaction ids they get, and usage indications with the ids a test chooses.
#ifndef ZELKOR_TESTS_OSP_POST_H
#define ZELKOR_TESTS_OSP_POST_H

#include <httplib.h>
#include <string>

#include "wire/ids.h"
#include "wire/usage_record.h"
#include "wire/wire.h"

namespace osp_post {

namespace wire = osptk::wire;

// A client of the server at port on the loopback address, with a short time-out.
inline std::unique_ptr<httplib::Client> client(int port) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_connection_timeout(5);
    c->set_read_timeout(20);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    return c;
}

// The transaction id an authorisation for `called` was answered with; 0 when none.
inline OSPTUINT64 authorise(httplib::Client &c, const std::string &called = "100") {
    osptk::Request r;
    r.source = "[10.0.0.1]";
    r.source_device = "[10.0.0.7]:5060";
    r.calling = "4045551000";
    r.called = called;
    r.numdest_asked = 5;
    auto res = c.Post("/osp", wire::encode_authorisation_request(wire::new_ids(), r), "text/xml");
    std::string why;
    if (!res || res->status != 200) {
        return 0;
    }
    auto m = wire::Message::parse(res->body, &why);
    wire::AuthorisationResponse a;
    if (!m || !m->authorisation_response(&a, &why) || a.status.code != 200) {
        return 0;
    }
    return a.transaction_id;
}

// The indication of a call to 100 answered on its first destination.
inline wire::UsageIndication indication(OSPTUINT64 transaction_id, wire::Ids ids,
                                        int role_state = OSPC_RSTATE_STOP) {
    wire::UsageIndication u;
    u.ids = std::move(ids);
    u.transaction_id = transaction_id;
    u.request.source = "[10.0.0.1]";
    u.request.calling = "4045551000";
    u.request.called = "100";
    u.request.numdest_asked = 5;
    u.position = 1;
    u.total = 2;
    u.destination.address = "[192.0.2.10]:5060";
    u.usage.role = osptk::RoleInfo{role_state, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX};
    u.usage.duration = 60;
    u.usage.start = 1700000000;
    u.usage.end = 1700000065;
    u.usage.connect = 1700000005;
    return u;
}

// The record ospd keeps of it: the usage file's line without its newline.
inline std::string record_of(const wire::UsageIndication &u) {
    std::string r = osptk::usage_record(u);
    r.pop_back();
    return r;
}

struct Answer {
    int http = 0; // 0: no answer
    wire::Status status;
};

inline Answer post_usage(httplib::Client &c, const wire::UsageIndication &u) {
    Answer a;
    auto res = c.Post("/osp", wire::encode_usage_indication(u), "text/xml");
    if (!res) {
        return a;
    }
    a.http = res->status;
    std::string why;
    auto m = wire::Message::parse(res->body, &why);
    wire::UsageConfirmation confirmation;
    if (m && m->usage_confirmation(&confirmation, &why)) {
        a.status = confirmation.status;
    } else {
        a.status = {-1, why + ": " + res->body, 0};
    }
    return a;
}

} // namespace osp_post

#endif
