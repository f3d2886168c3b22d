// What the tests of the installed product and of its Debian packages share: running the
// installed programs with nothing of the build's environment, and checking where the dynamic
// linker finds their libraries, the installed unit and the example scenarios.
#ifndef ZELKOR_TESTS_INSTALL_CHECKS_H
#define ZELKOR_TESTS_INSTALL_CHECKS_H

#include <gtest/gtest.h>

#include "program_output.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace install_checks {

namespace fs = std::filesystem;

inline const std::string kBuild = ZELKOR_BUILD_DIR;
inline const std::string kFixtures = ZELKOR_FIXTURES;
inline const std::string kSource = ZELKOR_SOURCE_DIR;

inline const char *const kScenarios[] = {
    "01-answered", "02-busy-failover",      "03-unsupported-protocol",
    "04-no-route", "05-number-portability", "06-never-answered"};

inline std::string quote(const fs::path &path) {
    return "'" + path.string() + "'";
}

inline bool have(const std::string &program) {
    return run("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// A command run with no library path of the caller's, standard error kept apart.
inline Output run_clean(const std::string &command, const fs::path &err_file) {
    Output r = run("unset LD_LIBRARY_PATH LD_PRELOAD; { " + command + "; } 2>" + quote(err_file));
    r.err = slurp(err_file);
    return r;
}

// The installed qorix on one installed scenario, as `make demo` runs it: from the folder that
// holds examples/, so that the transcript names the scenario as the golden file does, against
// a copy of the installed configuration (the route tables write their usage files beside it).
inline void expect_scenarios_run(const fs::path &prefix, const fs::path &scratch) {
    const fs::path share = prefix / "share/mod_zelkor";
    fs::create_directories(scratch);
    for (const char *name : kScenarios) {
        SCOPED_TRACE(name);
        const fs::path conf = scratch / (std::string("conf-") + name);
        fs::copy(share / "examples/conf", conf, fs::copy_options::recursive);
        Output r = run_clean("cd " + quote(share) + " && timeout 120 " +
                                 quote(prefix / "bin/qorix") + " --conf " + quote(conf) +
                                 " --log-level warning examples/scenarios/" + name + ".xml",
                             scratch / (std::string(name) + ".stderr"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, slurp(kFixtures + "/scenarios/" + name + ".out"));
        // Warnings belong to some of these calls; a failure to load or to report is an error.
        EXPECT_EQ(r.err.find("[ERROR]"), std::string::npos) << r.err;
    }
    // The reports went beside the copies, not beside the installed configuration.
    EXPECT_TRUE(fs::exists(scratch / "conf-01-answered/routes.usage.jsonl"));
    for (const auto &entry : fs::directory_iterator(share / "examples/conf")) {
        EXPECT_EQ(entry.path().string().find(".usage."), std::string::npos) << entry.path();
    }
}

// NEEDED names of a file and where the dynamic linker finds them, as ldd says.
inline std::vector<std::pair<std::string, std::string>> resolved(const fs::path &file) {
    Output r = run("env -u LD_LIBRARY_PATH ldd " + quote(file));
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t arrow = line.find(" => ");
        if (arrow == std::string::npos) {
            continue;
        }
        size_t start = line.find_first_not_of(" \t");
        std::string name = line.substr(start, arrow - start);
        std::string path = line.substr(arrow + 4);
        path = path.substr(0, path.find(" ("));
        found.emplace_back(name, path);
    }
    return found;
}

// Each of our own libraries a file needs is found inside the installed tree, never in the build
// tree, and every RUNPATH is relative to the file's own folder.
inline void expect_resolved_inside(const fs::path &root, const fs::path &file,
                                   const std::vector<std::string> &ours,
                                   bool relative_runpaths = true) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::exists(file));
    auto libs = resolved(file);
    for (const std::string &lib : ours) {
        SCOPED_TRACE(lib);
        auto it =
            std::find_if(libs.begin(), libs.end(), [&](const auto &l) { return l.first == lib; });
        ASSERT_NE(it, libs.end()) << "not needed";
        ASSERT_TRUE(fs::exists(it->second)) << it->second;
        const std::string where = fs::canonical(it->second).string();
        EXPECT_EQ(where.rfind(fs::canonical(root).string() + "/", 0), 0u) << where;
        EXPECT_EQ(where.find(fs::canonical(kBuild).string()), std::string::npos) << where;
    }
    if (!relative_runpaths) {
        return;
    }
    Output dynamic = run("readelf -d " + quote(file));
    ASSERT_EQ(dynamic.status, 0);
    EXPECT_EQ(dynamic.out.find("(RPATH)"), std::string::npos);
    std::istringstream lines(dynamic.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(RUNPATH)") != std::string::npos) {
            std::string paths = line.substr(line.find('[') + 1);
            paths = paths.substr(0, paths.find(']'));
            std::istringstream each(paths);
            for (std::string p; std::getline(each, p, ':');) {
                EXPECT_EQ(p.rfind("$ORIGIN", 0), 0u) << line;
            }
        }
    }
}

inline std::string soname(const fs::path &file) {
    Output r = run("readelf -d " + quote(file));
    size_t at = r.out.find("(SONAME)");
    if (at == std::string::npos) {
        return "";
    }
    size_t open = r.out.find('[', at);
    return r.out.substr(open + 1, r.out.find(']', open) - open - 1);
}

// systemd checks the unit as it would load it, its programs taken from the installed tree.
inline void expect_unit_verified(const fs::path &root, const fs::path &prefix, const fs::path &unit,
                                 const fs::path &scratch) {
    std::string text = slurp(unit);
    const std::string program = prefix.string() + "/bin/ospd";
    ASSERT_NE(text.find("ExecStart=" + program + " "), std::string::npos) << text;
    for (const char *option :
         {"Type=notify", "Documentation=man:ospd(8)", "DynamicUser=yes", "StateDirectory=ospd",
          "NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectSystem=strict", "ProtectHome=yes",
          "ExecReload=/bin/kill -HUP $MAINPID"}) {
        EXPECT_NE(text.find(std::string("\n") + option + "\n"), std::string::npos) << option;
    }
    if (!have("systemd-analyze")) {
        return;
    }
    for (size_t at; (at = text.find("ExecStart=" + program)) != std::string::npos;) {
        text.replace(at + 10, program.size(),
                     (root / prefix.relative_path() / "bin/ospd").string());
    }
    const fs::path copy = scratch / "ospd.service";
    std::ofstream(copy) << text;
    Output r = run("systemd-analyze verify --man=no " + quote(copy) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

} // namespace install_checks

#endif
