// ospd and host processes for the tests that run them as an operator would: a free loopback
// port, a program started with its output appended to a log, stopped and reaped, and an ospd
// process started again on its port and store; what a store holds, read through
// `ospd --export-usage`.
#ifndef ZELKOR_TESTS_OSPD_PROCESS_H
#define ZELKOR_TESTS_OSPD_PROCESS_H

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "program_output.h"

extern char **environ;

namespace ospd_process {

using Clock = std::chrono::steady_clock;

inline const std::string kBuild = ZELKOR_BUILD_DIR;

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A free loopback port for a server that is started again on the same one.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Starts a program with its standard output and error appended to log; -1 when it cannot.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &log) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Whether pid ended, reaping it; once reaped, pid becomes -1, so that no signal reaches a
// process that took its number since.
inline bool ended(pid_t &pid) {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
    }
    return pid <= 0;
}

inline void stop_and_reap(pid_t &pid, int signal_number) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGCONT);
    kill(pid, signal_number);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ended(pid)) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return;
        }
        sleep_ms(10);
    }
}

// One ospd process, started again on its port and store whenever the test killed it.
struct OspdProcess {
    std::string name;
    int port = 0;
    std::string store;
    std::string log;
    pid_t pid = -1;
    bool faulty = false;             // started with --fault store-error
    std::string max_body = "262144"; // its --max-body

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/osp"; }

    void start(const std::string &routes, bool store_error) {
        faulty = store_error;
        std::vector<std::string> args = {
            kBuild + "/bin/ospd", "--routes",   routes,   "--store", store, "--port",
            std::to_string(port), "--max-body", max_body, "--quiet"};
        if (store_error) {
            args.push_back("--fault");
            args.push_back("store-error");
        }
        pid = spawn(args, log);
    }
    // Up once it answers a connection.
    bool wait_up() const {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (up) {
                return true;
            }
            sleep_ms(20);
        }
        return false;
    }
};

// The transaction ids of every record a store holds, with how many records each has.
inline std::map<std::string, int> stored(const std::string &store, std::string *why) {
    const Output o = run(kBuild + "/bin/ospd --export-usage " + store + " 2>&1");
    if (o.status != 0) {
        *why = o.out;
    }
    std::map<std::string, int> ids;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
        const std::string lead = "{\"transaction_id\":";
        if (line.rfind(lead, 0) != 0) {
            *why += "not a record: " + line.substr(0, 80) + "\n";
            continue;
        }
        ++ids[line.substr(lead.size(), line.find(',') - lead.size())];
    }
    return ids;
}

} // namespace ospd_process

#endif
