// The OSP messages of one lookup, without the network: the request as the module's first lookup
// writes it, and ospd's answer of three destinations, each written and read as the two ends do.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/ids.h"
#include "wire/messages.h"
#include "wire/wire.h"

namespace {

namespace wire = osptk::wire;

// As captured from bench_http's lookup and ospd's answer to it.
const char kRequest[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<Message messageId="4677781397665754679" xmlns:z="urn:zelkor:osp:1"><AuthorisationRequest componentId="1352363373303471979"><Timestamp>2026-12-21T02:55:01Z</Timestamp><SourceInfo type="e164">4045551000</SourceInfo><SourceInfo type="transport">[10.0.0.1]</SourceInfo><DeviceInfo type="transport">[10.0.0.7]:5060</DeviceInfo><DestinationInfo type="e164">4045552000</DestinationInfo><Service>voice</Service><MaximumDestinations>5</MaximumDestinations><z:Protocol type="source">sip</z:Protocol><z:NumberPortability><z:RoutingNumber></z:RoutingNumber><z:CarrierCode></z:CarrierCode><z:Dip>0</z:Dip></z:NumberPortability><z:SipHeader type="from" format="display" z:null="true"/><z:SipHeader type="pai" format="e164"></z:SipHeader><z:SipHeader type="rpid" format="e164"></z:SipHeader><z:SipHeader type="pci" format="e164"></z:SipHeader><z:DiversionUser></z:DiversionUser><z:DiversionHost></z:DiversionHost><z:UserAgent>QorixBench/1.0</z:UserAgent></AuthorisationRequest></Message>)";

const char kAnswer[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<Message messageId="4677781397665754679" xmlns:z="urn:zelkor:osp:1"><AuthorisationResponse componentId="1352363373303471979"><Timestamp>2026-12-21T02:55:08Z</Timestamp><Status><Code>200</Code><Description>success</Description></Status><z:StoreIdentity>5f0c1e9a7b3d4c2e8f6a1b0d9c7e5a3f</z:StoreIdentity><TransactionId>1797821709002050528</TransactionId><Destination><DestinationSignalAddress>[192.0.2.10]:5060</DestinationSignalAddress><DestinationProtocol>sip</DestinationProtocol><UsageDetail><Amount>3600</Amount><Unit>s</Unit></UsageDetail></Destination><Destination><DestinationSignalAddress>[192.0.2.20]:1720</DestinationSignalAddress><DestinationProtocol>h323</DestinationProtocol></Destination><Destination><DestinationSignalAddress>[192.0.2.30]:5060</DestinationSignalAddress><DestinationProtocol>sip</DestinationProtocol><DestinationAlternate type="network">NET3</DestinationAlternate></Destination></AuthorisationResponse></Message>)";

// The client writes its request.
void BM_write_request(benchmark::State &state) {
    std::string why;
    auto m = wire::Message::parse(kRequest, &why);
    wire::AuthorisationRequest q;
    if (m == nullptr || !m->authorisation_request(&q, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        std::string body = wire::encode_authorisation_request(q.ids, q.request);
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(BM_write_request);

// The client reads the answer into its destinations.
void BM_read_answer(benchmark::State &state) {
    std::string why;
    for (auto _ : state) {
        auto m = wire::Message::parse(kAnswer, &why);
        wire::AuthorisationResponse r;
        if (m == nullptr || !m->authorisation_response(&r, &why) || r.destinations.size() != 3) {
            state.SkipWithError(why.c_str());
            return;
        }
        benchmark::DoNotOptimize(r.destinations.data());
    }
}
BENCHMARK(BM_read_answer);

// The ids of a message, into the ids the thread's last one kept (as a lookup's outbox does):
// each thread's generator, checked per call against the forks since it was seeded.
void BM_new_ids(benchmark::State &state) {
    wire::Ids ids;
    for (auto _ : state) {
        wire::new_ids(&ids);
        benchmark::DoNotOptimize(ids.message.data());
    }
}
BENCHMARK(BM_new_ids);

// The server reads the request.
void BM_read_request(benchmark::State &state) {
    std::string why;
    for (auto _ : state) {
        auto m = wire::Message::parse(kRequest, &why);
        wire::AuthorisationRequest q;
        if (m == nullptr || !m->authorisation_request(&q, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        benchmark::DoNotOptimize(&q);
    }
}
BENCHMARK(BM_read_request);

} // namespace

BENCHMARK_MAIN();
