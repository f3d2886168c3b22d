// The OSP messages of one lookup, without the network: the request as the module's first lookup
// writes it, and ospd's answer of three destinations, each written and read as the two ends do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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
    // The values to encode come from parsing the captured request once, ahead of the loop, so the
    // time measured is that of encoding alone.
    auto m = wire::Message::parse(kRequest, &why);
    wire::AuthorisationRequest q;
    // The null test comes first, so the method is not called on a message that failed to parse;
    // either failure leaves through SkipWithError.
    if (m == nullptr || !m->authorisation_request(&q, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        std::string body = wire::encode_authorisation_request(q.ids, q.request);
        // Takes the address of the finished text so that the compiler can't drop the encoding as
        // unused. The string is built and freed in each turn, and both count in the time.
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(BM_write_request);

// The client reads the answer into its destinations.
void BM_read_answer(benchmark::State &state) {
    std::string why;
    for (auto _ : state) {
        // Parsing belongs to the work measured here, so the message and the response are made new
        // in each turn and nothing carries over from the last one.
        auto m = wire::Message::parse(kAnswer, &why);
        wire::AuthorisationResponse r;
        if (m == nullptr || !m->authorisation_response(&r, &why) || r.destinations.size() != 3) {
            // SkipWithError does not leave the loop by itself, hence the return after it.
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
        // The same text that BM_write_request takes its values from, here parsed inside the loop:
        // the two benchmarks give the cost of both directions for one request.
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

// Hostile messages near the 1 MiB a message may have, in the shapes that cost a reader most per
// byte: many attributes on one element, many namespace declarations looked through for every
// name, many references. Each is read as ospd reads a request and the toolkit an answer, to its
// refusal or to the end; the rate per byte bounds how long one message can take.
struct Hostile {
    const char *name;
    std::string body;
    const char *why; // the refusal expected, or "" when the document is read
};

std::string numbered(const char *before, size_t count, const char *after) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += before + std::to_string(i) + after;
    }
    return out;
}

std::string repeated(const char *text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

const std::vector<Hostile> &hostile() {
    static const std::vector<Hostile> cases = [] {
        const std::string open = "<Message messageId=\"1\"";
        const std::string component = "><AuthorisationRequest componentId=\"2\"/></Message>";
        std::vector<Hostile> c;
        c.push_back({"60000 attributes", open + numbered(" a", 60000, "=\"\"") + component, ""});
        c.push_back({"60000 attributes, the last a repeat",
                     open + numbered(" a", 60000, "=\"\"") + " a0=\"\"" + component,
                     "duplicate attribute"});
        c.push_back({"90000 attributes", open + numbered(" a", 90000, "=\"\"") + component, ""});
        c.push_back({"30000 prefixes declared and used by attributes",
                     open + numbered(" xmlns:p", 30000, "=\"u\"") +
                         numbered(" p", 30000, ":a=\"\"") + component,
                     ""});
        c.push_back({"40000 prefixes declared, 19998 elements in no namespace",
                     open + numbered(" xmlns:p", 40000, "=\"u\"") +
                         "><AuthorisationRequest componentId=\"2\"/>" + repeated("<a/>", 19997) +
                         "</Message>",
                     ""});
        // The prefixes of one length, so that no look-up tells two apart by their size.
        std::string nested;
        for (int depth = 0; depth < 14; ++depth) {
            nested += "<p" + std::to_string(10000 + depth * 2500) + ":a";
            for (int i = 0; i < 2500; ++i) {
                nested += " xmlns:p" + std::to_string(10000 + depth * 2500 + i) + "=\"u\"";
            }
            nested += ">";
        }
        nested += repeated("<p10000:b/>", 19000);
        for (int depth = 13; depth >= 0; --depth) {
            nested += "</p" + std::to_string(10000 + depth * 2500) + ":a>";
        }
        c.push_back({"14 levels of 2500 declarations each, 19000 prefixed elements in them",
                     open + "><AuthorisationRequest componentId=\"2\"/>" + nested + "</Message>",
                     ""});
        c.push_back({"200000 references",
                     open + "><AuthorisationRequest componentId=\"2\">" +
                         repeated("&amp;", 200000) + "</AuthorisationRequest></Message>",
                     ""});
        return c;
    }();
    return cases;
}

void BM_read_hostile(benchmark::State &state) {
    const Hostile &h = hostile()[static_cast<size_t>(state.range(0))];
    state.SetLabel(h.name);
    if (h.body.size() > wire::kMaxMessageBytes) {
        state.SkipWithError("over the message limit");
        return;
    }
    std::string why;
    for (auto _ : state) {
        auto m = wire::Message::parse(h.body, &why);
        if ((m == nullptr) != (*h.why != '\0') ||
            (m == nullptr && why.find(h.why) == std::string::npos)) {
            state.SkipWithError(("unexpected: " + why).c_str());
            return;
        }
        benchmark::DoNotOptimize(m.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.body.size()));
}
BENCHMARK(BM_read_hostile)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
