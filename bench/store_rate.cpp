// Usage indications a second that ospd stores durably: an ospd started on a new store with
// --store-sync full (every commit synced) and with off (never synced, for comparison only), in
// turns round after round so that both meet the same load of the machine. Each run authorises
// COUNT transactions, then posts one indication for each over CONNECTIONS keep-alive
// connections at once and times that; every answer must be "success".
//   store_rate OSPD [--connections C] [--count N] [--rounds R]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "parse_int.h"
#include "wire/ids.h"
#include "wire/wire.h"

// POSIX leaves it to the program to declare this; start passes it to posix_spawn so that ospd runs
// with the environment of this process.
extern char **environ;

namespace {

namespace fs = std::filesystem;
namespace wire = osptk::wire;

// A running ospd: pid is what run signals and waits for, and port stays 0 until start has read it.
// Nothing stops the process when the struct goes away; run does that itself.
struct Ospd {
    pid_t pid = -1;
    int port = 0;
};

// Starts ospd on the routes in folder with a store of its own there; its port from the line it
// prints.
Ospd start(const std::string &binary, const fs::path &folder, const char *sync) {
    Ospd o;
    const std::string out = (folder / "ospd.out").string();
    const std::string routes = (folder / "routes.xml").string();
    // The one route is for the called number 100, which authorise and indication both use; its
    // address is the one indication reports. Change them together. The stream is a temporary, so
    // the file is closed and complete before ospd is spawned.
    std::ofstream(routes) << "<routes><route called=\"100\"><destination "
                             "address=\"[192.0.2.10]:5060\"/></route></routes>\n";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Standard output goes to a file, truncated first, and not to a pipe: the loop below can read
    // it again from the start at each try, and ospd can't block on a pipe that nobody empties.
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char *argv[] = {binary.c_str(), "--routes",     routes.c_str(), "--store-sync", sync,
                          "--quiet",      "--keep-alive", "60",           nullptr};
    if (posix_spawn(&o.pid, binary.c_str(), &files, nullptr, const_cast<char **>(argv), environ) !=
        0) {
        perror("posix_spawn");
        exit(1);
    }
    posix_spawn_file_actions_destroy(&files);
    // Up to 100 tries 50 ms apart, so about 5 seconds. A missing file, an empty one or another
    // first line leaves the port 0 and leads to the next try.
    for (int i = 0; i < 100 && o.port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && line.rfind("ospd: listening on ", 0) == 0) {
            // "ospd: listening on http://127.0.0.1:PORT/osp"
            const std::string port = line.substr(line.rfind(':') + 1);
            // For a line ending in ":8080/osp", the text after the last colon is "8080/osp" and
            // the part before the slash "8080". Text that is no number gives 0, which counts as
            // not started yet.
            o.port = zelkor::parse_int<int>(port.substr(0, port.find('/'))).value_or(0);
        }
    }
    if (o.port == 0) {
        fprintf(stderr, "ospd did not start\n");
        exit(1);
    }
    return o;
}

// Asks for one destination and returns the transaction id of the answer. 0 stands for each kind of
// failure: no reply, a body that does not parse, or a message that is no authorisation response.
OSPTUINT64 authorise(httplib::Client &c) {
    osptk::Request r;
    r.source = "[10.0.0.1]";
    r.calling = "4045551000";
    r.called = "100";
    r.numdest_asked = 1;
    auto res = c.Post("/osp", wire::encode_authorisation_request(wire::new_ids(), r), "text/xml");
    std::string why;
    wire::AuthorisationResponse a;
    auto m = res ? wire::Message::parse(res->body, &why) : nullptr;
    return m && m->authorisation_response(&a, &why) ? a.transaction_id : 0;
}

// Builds the body for one finished call on the transaction: the numbers and source that authorise
// sent, and destination 1 of 1. Only the ids and the transaction differ from one body to the next.
// The duration is 60 while start and end lie 65 apart.
std::string indication(OSPTUINT64 transaction_id) {
    wire::UsageIndication u;
    u.ids = wire::new_ids();
    u.transaction_id = transaction_id;
    u.request.source = "[10.0.0.1]";
    u.request.calling = "4045551000";
    u.request.called = "100";
    u.request.numdest_asked = 1;
    u.position = 1;
    u.total = 1;
    u.destination.address = "[192.0.2.10]:5060";
    u.usage.role = osptk::RoleInfo{OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX};
    u.usage.duration = 60;
    u.usage.start = 1700000000;
    u.usage.end = 1700000065;
    return wire::encode_usage_indication(u);
}

// Indications stored a second, or -1 when an answer was not a success.
double run(const std::string &binary, const char *sync, int connections, int count) {
    const fs::path folder =
        fs::temp_directory_path() / ("store_rate-" + std::to_string(getpid()) + "-" + sync);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const Ospd o = start(binary, folder, sync);
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", o.port));
        clients.back()->set_keep_alive(true);
        clients.back()->set_tcp_nodelay(true);
        clients.back()->set_read_timeout(30);
    }
    // Every body made before the clock starts.
    std::vector<std::vector<std::string>> bodies(connections);
    for (int i = 0; i < count; ++i) {
        // Transactions are dealt out in turn: with 20000 and 16 connections each gets 1250, with
        // 10 and 3 they get 4, 3 and 3. The client that authorises is the one that later posts the
        // indication, so its connection can already be open when the clock starts.
        httplib::Client &c = *clients[i % connections];
        bodies[i % connections].push_back(indication(authorise(c)));
    }
    std::atomic<int> failures{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < connections; ++k) {
        // k is copied because the loop goes on changing it while the thread runs. Each thread uses
        // only the client and the bodies of its own index, so the failure count is the one thing
        // they all write, and it is atomic.
        threads.emplace_back([&, k] {
            for (const std::string &body : bodies[k]) {
                auto res = clients[k]->Post("/osp", body, "text/xml");
                // A reply that arrives is not enough: the text of the status has to say success.
                // The search is for these exact bytes, which costs the timed loop less than
                // parsing the answer would.
                if (!res ||
                    res->body.find("<Description>success</Description>") == std::string::npos) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The order matters: the clients close their connections, then ospd is told to stop, and its
    // folder goes only after waitpid has seen it end, so that it is not still writing there.
    clients.clear();
    kill(o.pid, SIGTERM);
    waitpid(o.pid, nullptr, 0);
    fs::remove_all(folder);
    if (failures.load() != 0) {
        fprintf(stderr, "%d answers were not a success\n", failures.load());
        return -1;
    }
    // The number posted over the time from before the first thread starts until the last one is
    // joined: 20000 in 4 seconds gives 5000.
    return count / seconds;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: store_rate OSPD [--connections C] [--count N] [--rounds R]\n");
        return 2;
    }
    const std::string binary = argv[1];
    int connections = 16;
    int count = 20000;
    int rounds = 5;
    // Options come in pairs of name and value, from the third argument on. Zero and negative
    // values are refused because run divides work among the connections with a remainder, and the
    // summary needs at least one round.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        int value = 0;
        if (!zelkor::parse_int(argv[i + 1], &value)) {
            fprintf(stderr, "store_rate: bad number '%s' for %s\n", argv[i + 1], name.c_str());
            return 2;
        }
        if (value <= 0) {
            fprintf(stderr, "store_rate: bad value for %s\n", name.c_str());
            return 2;
        }
        (name == "--connections" ? connections : name == "--count" ? count : rounds) = value;
    }
    // Without this, writing to a connection that ospd has closed could end the whole process; now
    // the write fails and the post counts as a failure.
    signal(SIGPIPE, SIG_IGN);
    std::vector<double> full;
    std::vector<double> off;
    for (int r = 1; r <= rounds; ++r) {
        for (const char *sync : {"full", "off"}) {
            const double rate = run(binary, sync, connections, count);
            // One failed run ends the program with 1, without medians; a wrong command line gives
            // 2.
            if (rate < 0) {
                return 1;
            }
            (sync[0] == 'f' ? full : off).push_back(rate);
            printf("round %d --store-sync %-4s %d connections: %.0f indications/s\n", r, sync,
                   connections, rate);
            // Shows each round as it ends, even when the output goes to a file or a pipe and is
            // buffered.
            fflush(stdout);
        }
    }
    for (auto [name, rates] : {std::pair{"full", &full}, std::pair{"off", &off}}) {
        // Sorting puts the slowest rate first and the fastest last. The median is the element at
        // half the size: index 2 of 5, and for an even number such as 4 the upper of the middle
        // two.
        std::sort(rates->begin(), rates->end());
        printf("--store-sync %-4s median %.0f indications/s (%.0f - %.0f)\n", name,
               (*rates)[rates->size() / 2], rates->front(), rates->back());
    }
    return 0;
}
