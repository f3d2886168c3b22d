// The module's parsers and converters, its media-address reader and its route building, per
// call, each on what a call usually brings and on the longest text it takes (511 characters).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "log.h"
#include "mod_zelkor.h"

namespace {

// At namespace scope, so that the captured cases below can name it. kLongHeader is built from it
// and so has to stay further down: objects of one source file are initialised in order of
// definition.
const std::string kLong(511, '5');

// The buffers are set up before the loop over state, where timing starts, so only the parser call
// and the two DoNotOptimize lines are measured.
void BM_parse_userinfo(benchmark::State &state, const char *userinfo) {
    char user[OSP_SIZE_NORSTR], rn[OSP_SIZE_NORSTR], cic[OSP_SIZE_NORSTR];
    int npdi = 0;
    for (auto _ : state) {
        osp_parse_userinfo(userinfo, user, sizeof(user), rn, sizeof(rn), cic, sizeof(cic), &npdi);
        // Makes the compiler treat the result as used; otherwise it could drop work whose output
        // nobody reads.
        benchmark::DoNotOptimize(user);
        benchmark::DoNotOptimize(npdi);
    }
}

void BM_parse_header_user(benchmark::State &state, const char *header) {
    char user[OSP_SIZE_NORSTR];
    for (auto _ : state) {
        osp_parse_header_user(header, user, sizeof(user));
        benchmark::DoNotOptimize(user);
    }
}

void BM_parse_header_host(benchmark::State &state, const char *header) {
    char host[OSP_SIZE_NORSTR];
    for (auto _ : state) {
        osp_parse_header_host(header, host, sizeof(host));
        benchmark::DoNotOptimize(host);
    }
}

void BM_convert_inout(benchmark::State &state, const char *address) {
    char out[OSP_SIZE_NORSTR];
    for (auto _ : state) {
        osp_convert_inout(address, out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
}

void BM_convert_outin(benchmark::State &state, const char *address) {
    char out[OSP_SIZE_NORSTR];
    for (auto _ : state) {
        osp_convert_outin(address, out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
}

void BM_get_mediaip(benchmark::State &state, const char *sdp) {
    char ip[OSP_SIZE_NORSTR];
    for (auto _ : state) {
        osp_get_mediaip(sdp, ip, sizeof(ip));
        benchmark::DoNotOptimize(ip);
    }
}

// A SIP destination with number portability, a network id and every outbound option set.
void BM_create_route(benchmark::State &state, bool everything) {
    osp_results_t results;
    // Puts the results in a defined state first; the fields set below are written over it, so the
    // reset must not move after them.
    osp_reset_results(&results);
    results.protocol = OSPC_PROTNAME_SIP;
    strcpy(results.calling, "4045551000");
    strcpy(results.called, "4045552000");
    strcpy(results.dest, "192.0.2.10:5060");
    osp_outbound_t outbound;
    // All zero leaves each option null or off, which is what the plain case measures.
    memset(&outbound, 0, sizeof(outbound));
    if (everything) {
        strcpy(results.nprn, "4045559999");
        strcpy(results.npcic, "0288");
        results.npdi = 1;
        strcpy(results.destnid, "NET7");
        outbound.dniduserparam = "dnid";
        outbound.dniduriparam = "nid";
        outbound.outuserparam = "x=1";
        outbound.outuriparam = "transport=tcp";
        outbound.userphone = QORIX_TRUE;
        outbound.outproxy = "proxy.example:5060";
    }
    // The inputs are the same on each pass and the route text is written over the last one, so
    // passes do not add up.
    char route[OSP_SIZE_ROUSTR];
    for (auto _ : state) {
        osp_create_route(&outbound, &results, route, sizeof(route));
        benchmark::DoNotOptimize(route);
    }
}

// 5 + 511 + 15 = 531 characters: the user part alone has the full 511, and the host comes only
// after it.
const std::string kLongHeader = "<sip:" + kLong + "@10.0.0.7:5060>";
// 5 + 480 + 21 = 506 characters, with the c= line last, so a reader has to pass the 480-character
// filler to reach the address.
const std::string kLongSdp = "v=0\r\n" + std::string(480, 'a') + "\r\nc=IN IP4 10.0.0.7\r\n";

} // namespace

// Registration happens before main and only records the case under a name such as
// BM_parse_userinfo/plain; the arguments are evaluated when the case runs.
BENCHMARK_CAPTURE(BM_parse_userinfo, plain, "4045552000");
BENCHMARK_CAPTURE(BM_parse_userinfo, portability, "4045552000;rn=4045559999;cic=0288;npdi");
BENCHMARK_CAPTURE(BM_parse_userinfo, longest, kLong.c_str());
BENCHMARK_CAPTURE(BM_parse_header_user, rpid, "\"Alice\" <sip:+14045551000@10.0.0.7>;screen=yes");
BENCHMARK_CAPTURE(BM_parse_header_user, longest, kLongHeader.c_str());
BENCHMARK_CAPTURE(BM_parse_header_host, diversion, "<sip:+14045551003@10.0.0.3:5060>;reason=busy");
BENCHMARK_CAPTURE(BM_parse_header_host, longest, kLongHeader.c_str());
BENCHMARK_CAPTURE(BM_convert_inout, ipv4_port, "10.0.0.7:5060");
BENCHMARK_CAPTURE(BM_convert_inout, name, "gw.example:5060");
BENCHMARK_CAPTURE(BM_convert_inout, longest, kLong.c_str());
BENCHMARK_CAPTURE(BM_convert_outin, ipv4_port, "[192.0.2.10]:5060");
BENCHMARK_CAPTURE(BM_convert_outin, ipv6_port, "[2001:db8::10]:5060");
BENCHMARK_CAPTURE(BM_convert_outin, longest, kLong.c_str());
// The o= line holds an address too, ahead of the c= line.
BENCHMARK_CAPTURE(BM_get_mediaip, sdp,
                  "v=0\r\no=- 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\n"
                  "m=audio 16384 RTP/AVP 0\r\n");
BENCHMARK_CAPTURE(BM_get_mediaip, longest, kLongSdp.c_str());
BENCHMARK_CAPTURE(BM_create_route, plain, false);
BENCHMARK_CAPTURE(BM_create_route, everything, true);

int main(int argc, char **argv) {
    // As a loaded module sees them: debug-info off, endpoints for SIP.
    osp_global.debug = QORIX_FALSE;
    // Indexed by the same protocol that BM_create_route puts in its results; set before any case
    // runs.
    osp_global.endpoint[OSPC_PROTNAME_SIP] = {"sipep", "external"};
    // Takes the library's own flags out of argv, so whatever is left over is unknown and ends the
    // program with 2.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
