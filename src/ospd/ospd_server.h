// ospd's server: OSP messages over HTTP or HTTPS, answered from a route table (the format of
// the toolkit's file: service points), usage indications kept in a store (usage_store.h).
// For tests, labs and the demo; the tests run it in their own process through this interface.
#ifndef OSPD_SERVER_H
#define OSPD_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ospd {

// What a misbehaving server sends back instead of its answer, for fault tests.
enum class Fault {
    None,
    EmptyBody,
    Truncated,  // the first half of the answer
    WrongKind,  // a well-formed message of the other kind, with the right ids
    Huge,       // the answer followed by 4 MiB of padding
    StoreError, // every usage indication answered as a storage failure
};

bool parse_fault(std::string_view word, Fault *out);

struct Options {
    std::string listen = "127.0.0.1";
    int port = 0;       // 0: the system picks one
    std::string routes; // the route table
    // The usage store (docs/ospd.md, "The store"); empty: beside the route table, its name with
    // the extension replaced by ".usage.db". Several servers may share one.
    std::string store;
    bool store_sync = true; // false only to measure: commits are not synced
    // Message ids of stored indications are known for at most this many days, and this many.
    int keep_ids_days = 30;
    int64_t keep_ids = 1000000;
    int store_busy_ms = 10000; // how long a write waits for another process's lock on the store
    // Make a new store even where a set-aside one (PATH.damaged-*) lies beside the path.
    bool new_store = false;
    // PEM files. With a certificate and its key the server speaks HTTPS; with a client CA too,
    // every client must present a certificate that chains to it.
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    int keep_alive_seconds = 5; // how long an idle connection is kept open
    // Messages answered at once that wait: usage indications (each waits for its commit), and
    // every message while a delay is set.
    unsigned max_threads = 256;
    // A slow client is dropped, with 408, when a request's headers take longer than this from
    // the connection's start or the first byte after an idle time, or its body from the
    // headers' end.
    int header_timeout_ms = 10000;
    int body_timeout_ms = 30000;
    // Open at once. Past it the connection that has waited longest for a whole request is
    // closed for the new one; when every one has a message being answered, the new one gets 503.
    unsigned max_connections = 1024;
    // A request body past this many bytes is refused with 413 (at most the wire's 1 MiB).
    size_t max_body_bytes = size_t{1} << 20;
    int delay_ms = 0;    // before every answer
    int fail_status = 0; // answer every message with this HTTP status instead
    Fault fault = Fault::None;
    // Where the log goes, null for nowhere: a line per refused request, dropped connection and
    // refused or rejected TLS handshake, and with log_messages a line per message; a line that
    // repeats is held back and said with its count (log_repeats.h), at the latest at stop().
    // Each line starts with its time (ISO 8601, UTC) and is one line: control bytes and invalid
    // UTF-8 are escaped.
    std::function<void(const std::string &line)> log;
    bool log_messages = true;
};

struct Stats {
    uint64_t connections = 0;      // accepted
    uint64_t open_connections = 0; // now
    uint64_t most_open_connections = 0;
    uint64_t messages = 0;
    uint64_t most_in_flight = 0; // messages being answered at once
    uint64_t most_messages_on_a_connection = 0;
    uint64_t tls_full_handshakes = 0; // counted at a connection's first message
    uint64_t tls_resumed_handshakes = 0;
    uint64_t tls_refused_handshakes = 0;  // the server sent a fatal alert, or it was not TLS
    uint64_t tls_rejected_handshakes = 0; // the client sent one (it refused our certificate)
    uint64_t authorisations = 0;
    uint64_t usage_records = 0; // stored (repeats not counted)
};

class Server {
  public:
    // Reads the route table, opens the store (or makes it where there is none), binds, and
    // serves on threads of its own; null with *why when any of that fails.
    static std::unique_ptr<Server> start(const Options &options, std::string *why);
    ~Server(); // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const;
    bool tls() const;
    // The service point URL of this server, "http://127.0.0.1:PORT/osp" or its https twin.
    std::string url() const;
    const std::string &store_path() const;
    // The identity of its store (32 hexadecimal digits), which every answer names.
    const std::string &store_identity() const;

    Stats stats() const;
    void reset_stats();
    void set_delay_ms(int ms);
    void set_fail_status(int status);
    void set_fault(Fault fault);

    // Reads the route table again; the new one answers from then on only when it reads whole,
    // else the old one stays and the reason ("PATH:LINE: ...") goes to the log and *why.
    bool reload(std::string *why = nullptr);
    // HTTPS: reads the certificate, its key and the client CA again from their files. New
    // connections use them from then on only when all of them load and the key is the
    // certificate's; else the old ones stay and the file and reason go to the log and *why.
    // Connections open keep their session. Without HTTPS, nothing to do (true).
    bool reload_tls(std::string *why = nullptr);

    // Stops listening, closes the idle connections, and waits for the messages being answered.
    void stop();

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Every record of the store at store_path, oldest first, as the JSON lines of
// docs/usage_file.md, each ended by '\n': false with *why when the store cannot be read.
bool export_usage(const std::string &store_path, std::string *json_lines, std::string *why);
// The same records handed to line one by one, without their newline: false with *why when the
// store cannot be read, or as soon as line returns false. Never makes a store.
bool export_usage(const std::string &store_path,
                  const std::function<bool(std::string_view line)> &line, std::string *why);

// Deletes the records of the store at path with ids up to through (those exported), in small
// transactions, while servers may use it; *removed gets their count. The entries that keep
// each transaction and role from being stored again stay. False with *why when it cannot.
bool remove_exported(const std::string &path, int64_t through, int64_t *removed, std::string *why);

} // namespace ospd

#endif
