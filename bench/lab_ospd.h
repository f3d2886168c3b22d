// What the HTTP benchmarks share: the route table they answer from, ospd as a child process on
// the loopback address, and a relay that captures the module's first message on its way there.
#ifndef ZELKOR_BENCH_LAB_OSPD_H
#define ZELKOR_BENCH_LAB_OSPD_H

#include <filesystem>
#include <httplib.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lab {

const char kRoutes[] = R"(<routes>
  <route called="4045552000">
    <destination address="[192.0.2.10]:5060" protocol="sip" time-limit="3600"/>
    <destination address="[192.0.2.20]:1720" protocol="h323"/>
    <destination address="[192.0.2.30]:5060" protocol="sip" network-id="NET3"/>
  </route>
</routes>
)";

// ospd as a child process; its URL from the line it prints.
struct Ospd {
    pid_t pid = -1;
    std::string url;

    // threads: ospd's --threads, or null for its default.
    bool start(const std::filesystem::path &dir, const char *threads = nullptr) {
        int out[2];
        if (pipe(out) != 0) {
            return false;
        }
        const std::string ospd = ZELKOR_BUILD_DIR "/bin/ospd";
        const std::string routes = (dir / "routes.xml").string();
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            if (threads != nullptr) {
                execl(ospd.c_str(), ospd.c_str(), "--routes", routes.c_str(), "--quiet",
                      "--keep-alive", "60", "--threads", threads, static_cast<char *>(nullptr));
            } else {
                execl(ospd.c_str(), ospd.c_str(), "--routes", routes.c_str(), "--quiet",
                      "--keep-alive", "60", static_cast<char *>(nullptr));
            }
            _exit(127);
        }
        close(out[1]);
        std::string line;
        for (char c; line.find('\n') == std::string::npos;) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1) {
                break;
            }
            line += c;
        }
        close(out[0]);
        const std::string prefix = "ospd: listening on ";
        if (line.rfind(prefix, 0) != 0) {
            return false;
        }
        url = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        return true;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// The first message of the "capture" profile: taken on its way to ospd, and passed on.
class Capture {
  public:
    // target: the server's URL; the client wants its scheme, host and port only.
    explicit Capture(const std::string &target)
        : target_(target.substr(0, target.find('/', target.find("//") + 2))) {
        server_.set_tcp_nodelay(true);
        server_.Post(".*", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard guard(mutex_);
                if (body_.empty()) {
                    body_ = req.body;
                }
            }
            httplib::Client client(target_);
            auto answer = client.Post(req.path, req.body, "text/xml; charset=utf-8");
            if (!answer) {
                res.status = 502;
                return;
            }
            res.status = answer->status;
            res.set_content(answer->body, "text/xml; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Capture() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/osp"; }
    std::string body() {
        std::lock_guard guard(mutex_);
        return body_;
    }

  private:
    std::string target_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string body_;
};

// osp.conf for the benchmarks: the lookups on profile "default", straight to ospd; the first
// message through the relay on profile "capture"; each with that many connections at most.
inline std::string conf(const std::string &url, const std::string &capture_url,
                        unsigned connections) {
    auto profile = [&](const char *name, const std::string &sp) {
        return std::string("<profile name=\"") + name +
               "\"><param name=\"service-point-url\" value=\"" + sp +
               "\"/><param name=\"device-ip\" value=\"10.0.0.1\"/>"
               "<param name=\"max-destinations\" value=\"5\"/>"
               "<param name=\"http-max-connections\" value=\"" +
               std::to_string(connections) +
               "\"/><param name=\"http-persistence\" value=\"60\"/>"
               "<param name=\"http-retry-limit\" value=\"0\"/>"
               "<param name=\"http-timeout\" value=\"10000\"/></profile>";
    };
    return "<configuration name=\"osp.conf\"><settings>"
           "<param name=\"log-level\" value=\"info\"/>"
           "<param name=\"sip\" module=\"sipep\" profile=\"external\"/>"
           "<param name=\"h323\" module=\"h323ep\" profile=\"default\"/></settings><profiles>" +
           profile("default", url) + profile("capture", capture_url) +
           "</profiles></configuration>\n";
}

} // namespace lab

#endif
