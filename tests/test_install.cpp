// The product as it ships: installed from this build tree into a folder of the test's own
// (cmake --install with DESTDIR), and packaged (cpack's Debian package, unpacked with
// dpkg-deb -x). The installed programs run the example scenarios against a copy of the installed
// configuration and find their libraries and the module inside the installed tree alone.
#include <gtest/gtest.h>

#include "program_output.h"
#include "scratch_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kBuild = ZELKOR_BUILD_DIR;
const std::string kFixtures = ZELKOR_FIXTURES;
const std::string kCmake = ZELKOR_CMAKE;
const std::string kCpack = ZELKOR_CPACK;
const std::string kCc = ZELKOR_CC;

const char *const kScenarios[] = {"01-answered", "02-busy-failover",      "03-unsupported-protocol",
                                  "04-no-route", "05-number-portability", "06-never-answered"};

std::string quote(const fs::path &path) {
    return "'" + path.string() + "'";
}

bool have(const std::string &program) {
    return run("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// A command run with no library path of the caller's, standard error kept apart.
Output run_clean(const std::string &command, const fs::path &err_file) {
    Output r = run("unset LD_LIBRARY_PATH LD_PRELOAD; { " + command + "; } 2>" + quote(err_file));
    r.err = slurp(err_file);
    return r;
}

// The installed qorix on one installed scenario, as `make demo` runs it: from the folder that
// holds examples/, so that the transcript names the scenario as the golden file does, against
// a copy of the installed configuration (the route tables write their usage files beside it).
void expect_scenarios_run(const fs::path &prefix, const fs::path &scratch) {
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
std::vector<std::pair<std::string, std::string>> resolved(const fs::path &file) {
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
void expect_resolved_inside(const fs::path &root, const fs::path &file,
                            const std::vector<std::string> &ours, bool relative_runpaths = true) {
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

std::string soname(const fs::path &file) {
    Output r = run("readelf -d " + quote(file));
    size_t at = r.out.find("(SONAME)");
    if (at == std::string::npos) {
        return "";
    }
    size_t open = r.out.find('[', at);
    return r.out.substr(open + 1, r.out.find(']', open) - open - 1);
}

// systemd checks the unit as it would load it, its programs taken from the installed tree.
void expect_unit_verified(const fs::path &root, const fs::path &prefix, const fs::path &unit,
                          const fs::path &scratch) {
    std::string text = slurp(unit);
    const std::string program = prefix.string() + "/bin/ospd";
    ASSERT_NE(text.find("ExecStart=" + program + " "), std::string::npos) << text;
    for (const char *option :
         {"DynamicUser=yes", "StateDirectory=ospd", "NoNewPrivileges=yes", "PrivateTmp=yes",
          "ProtectSystem=strict", "ProtectHome=yes", "ExecReload=/bin/kill -HUP $MAINPID"}) {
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

// --- cmake --install into a DESTDIR, prefix /usr/local ---------------------------------------

class InstalledTree : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir("zelkor-install");
        Output r = run_clean("DESTDIR=" + quote(root()) + " " + quote(kCmake) + " --install " +
                                 quote(kBuild) + " --prefix /usr/local",
                             *scratch_ / "install.stderr");
        install_status_ = r.status;
        install_log_ = r.out + r.err;
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(install_status_, 0) << install_log_; }

    static fs::path root() { return *scratch_ / "root"; }
    static fs::path prefix() { return root() / "usr/local"; }

    static ScratchDir *scratch_;
    static int install_status_;
    static std::string install_log_;
};

ScratchDir *InstalledTree::scratch_ = nullptr;
int InstalledTree::install_status_ = -1;
std::string InstalledTree::install_log_;

TEST_F(InstalledTree, PutsEachFileInItsPlace) {
    struct Case {
        const char *path;
        fs::file_type type;
        bool executable;
    };
    const Case cases[] = {
        {"bin/qorix", fs::file_type::regular, true},
        {"bin/ospd", fs::file_type::regular, true},
        {"bin/ospd-testpki", fs::file_type::regular, true},
        {"lib/libqorix.so.1.0.0", fs::file_type::regular, false},
        {"lib/libqorix.so.1", fs::file_type::symlink, false},
        {"lib/libqorix.so", fs::file_type::symlink, false},
        {"lib/libosptk.so.4.0.0", fs::file_type::regular, false},
        {"lib/libosptk.so.4", fs::file_type::symlink, false},
        {"lib/libosptk.so", fs::file_type::symlink, false},
        {"lib/qorix/mod/mod_zelkor.so", fs::file_type::regular, false},
        {"lib/pkgconfig/osptk.pc", fs::file_type::regular, false},
        {"include/osptk/osptk_extensions.h", fs::file_type::regular, false},
        {"include/osptk/comm_errors.h", fs::file_type::regular, false},
        {"include/osptk/osptk.h", fs::file_type::regular, false},
        {"share/doc/mod_zelkor/README.md", fs::file_type::regular, false},
        {"share/doc/mod_zelkor/usage_file.md", fs::file_type::regular, false},
        {"share/mod_zelkor/examples/conf/osp.conf", fs::file_type::regular, false},
        {"share/mod_zelkor/examples/conf/routes.xml", fs::file_type::regular, false},
        {"share/mod_zelkor/examples/conf/lnp.xml", fs::file_type::regular, false},
        {"share/mod_zelkor/examples/ospd/osp.conf", fs::file_type::regular, false},
        {"share/mod_zelkor/examples/scenarios/01-answered.xml", fs::file_type::regular, false},
        {"lib/systemd/system/ospd.service", fs::file_type::regular, false},
        {"etc/logrotate.d/mod-zelkor", fs::file_type::regular, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        fs::file_status st = fs::symlink_status(prefix() / c.path);
        EXPECT_EQ(st.type(), c.type);
        if (c.type == fs::file_type::regular) {
            EXPECT_EQ((st.permissions() & fs::perms::owner_exec) != fs::perms::none, c.executable);
        }
    }
    EXPECT_EQ(fs::read_symlink(prefix() / "lib/libosptk.so.4"), "libosptk.so.4.0.0");
    // Nothing of the tests' machinery ships.
    EXPECT_FALSE(fs::exists(prefix() / "lib/testing"));
    // One folder of headers, the toolkit's: none of the module's platform folder or the host's.
    std::set<std::string> headers;
    for (const auto &entry : fs::recursive_directory_iterator(prefix() / "include")) {
        headers.insert(fs::relative(entry.path(), prefix() / "include").string());
    }
    EXPECT_EQ(headers, (std::set<std::string>{"osptk", "osptk/comm_errors.h", "osptk/osptk.h",
                                              "osptk/osptk_extensions.h"}));
    EXPECT_FALSE(fs::exists(prefix() / "lib/qorix/mod/old_module.so"));
    // Each page in the folder of its section, as written.
    for (const char *page :
         {"man1/qorix.1", "man8/ospd.8", "man1/ospd-testpki.1", "man5/osp.conf.5"}) {
        SCOPED_TRACE(page);
        const std::string installed = slurp((prefix() / "share/man" / page).string());
        EXPECT_FALSE(installed.empty());
        const fs::path source = fs::path(kFixtures).parent_path().parent_path() / "man";
        EXPECT_TRUE(installed == slurp((source / fs::path(page).filename()).string()))
            << "the installed page differs from the one in man/";
    }
}

TEST_F(InstalledTree, RunsTheInstalledScenariosAgainstACopyOfTheInstalledConf) {
    expect_scenarios_run(prefix(), *scratch_ / "scenarios");
}

TEST_F(InstalledTree, FindsItsLibrariesAndTheModuleInsideTheInstalledTree) {
    expect_resolved_inside(root(), prefix() / "bin/qorix", {"libqorix.so.1"});
    expect_resolved_inside(root(), prefix() / "lib/qorix/mod/mod_zelkor.so",
                           {"libqorix.so.1", "libosptk.so.4"});
    expect_resolved_inside(root(), prefix() / "lib/libosptk.so.4", {});
    expect_resolved_inside(root(), prefix() / "bin/ospd", {});
    // The product and the tests' variant answer to the same soname.
    EXPECT_EQ(soname(prefix() / "lib/libosptk.so.4"), "libosptk.so.4");
    EXPECT_EQ(soname(kBuild + "/lib/testing/libosptk.so"), "libosptk.so.4");
    EXPECT_EQ(soname(kBuild + "/lib/libosptk.so"), "libosptk.so.4");
    EXPECT_EQ(soname(prefix() / "lib/libqorix.so.1"), "libqorix.so.1");
    // With no module folder given, qorix takes the installed one.
    Output status = run_clean(quote(prefix() / "bin/qorix") + " --conf " +
                                  quote(prefix() / "share/mod_zelkor/examples/conf") +
                                  " --log-level warning -x 'osp status'",
                              *scratch_ / "status.stderr");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("default"), std::string::npos) << status.out;
}

TEST_F(InstalledTree, BuildsAProgramAgainstTheToolkitThroughPkgConfig) {
    if (!have("pkg-config")) {
        GTEST_SKIP() << "no pkg-config";
    }
    const fs::path source = *scratch_ / "uses_osptk.c";
    std::ofstream(source) << "#include <comm_errors.h>\n"
                             "#include <osptk.h>\n"
                             "#include <osptk_extensions.h>\n"
                             "#include <stdio.h>\n"
                             "int main(void) {\n"
                             "    if (OSPPInit(0) != OSPC_ERR_NO_ERROR) return 1;\n"
                             "    printf(\"%d\\n\", osptk_live_transactions());\n"
                             "    printf(\"%s: %s\\n\", osptk_version(),\n"
                             "           osptk_error_text(OSPC_ERR_COMM_TIMEOUT));\n"
                             "    return OSPPCleanup() == OSPC_ERR_NO_ERROR ? 0 : 1;\n"
                             "}\n";
    const std::string pc = "PKG_CONFIG_PATH=" + quote(prefix() / "lib/pkgconfig") +
                           " PKG_CONFIG_SYSROOT_DIR=" + quote(root()) + " pkg-config";
    Output flags = run(pc + " --cflags --libs osptk");
    ASSERT_EQ(flags.status, 0);
    EXPECT_NE(flags.out.find("-I" + (prefix() / "include/osptk").string()), std::string::npos)
        << flags.out;
    EXPECT_EQ(run(pc + " --modversion osptk").out, "4.0.0\n");
    const fs::path program = *scratch_ / "uses_osptk";
    Output cc =
        run_clean(kCc + " -Wall -Werror " + quote(source) + " -o " + quote(program) + " $(" + pc +
                      " --cflags --libs osptk) -Wl,-rpath," + quote(prefix() / "lib"),
                  *scratch_ / "cc.stderr");
    ASSERT_EQ(cc.status, 0) << cc.err;
    Output r = run_clean(quote(program), *scratch_ / "uses_osptk.stderr");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n4.0.0: no whole answer in time\n");
    expect_resolved_inside(root(), program, {"libosptk.so.4"}, false);
}

TEST_F(InstalledTree, ShipsAHardenedUnitForOspdAndRotatesUsageFilesInPlace) {
    expect_unit_verified(root(), "/usr/local", prefix() / "lib/systemd/system/ospd.service",
                         scratch_->path());
    // The usage files are cut in place: their writers keep them open (docs/usage_file.md).
    std::string rotate = slurp(prefix() / "etc/logrotate.d/mod-zelkor");
    EXPECT_NE(rotate.find("\n    copytruncate\n"), std::string::npos) << rotate;
    EXPECT_EQ(rotate.find("\n    create"), std::string::npos) << rotate;
    EXPECT_NE(rotate.find("*.usage.jsonl {"), std::string::npos) << rotate;
}

// --- the Debian package ----------------------------------------------------------------------

class DebianPackage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!have("dpkg-deb") || !have("dpkg-shlibdeps") || !have("file")) {
            missing_ = "no dpkg-deb, dpkg-shlibdeps or file (make deps installs them)";
            return;
        }
        scratch_ = new ScratchDir("zelkor-package");
        const fs::path out = *scratch_ / "out";
        Output r = run_clean("cd " + quote(scratch_->path()) + " && " + quote(kCpack) +
                                 " -G DEB --config " + quote(kBuild + "/CPackConfig.cmake") +
                                 " -B " + quote(out),
                             *scratch_ / "cpack.stderr");
        log_ = r.out + r.err;
        for (const auto &entry : fs::directory_iterator(out)) {
            if (entry.path().extension() == ".deb") {
                deb_ = entry.path();
            }
        }
        if (r.status == 0 && !deb_.empty()) {
            r = run("dpkg-deb -x " + quote(deb_) + " " + quote(root()) + " && dpkg-deb -e " +
                    quote(deb_) + " " + quote(*scratch_ / "control") + " 2>&1");
            log_ += r.out;
            extracted_ = r.status == 0;
        }
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override {
        if (!missing_.empty()) {
            GTEST_SKIP() << missing_;
        }
        ASSERT_TRUE(extracted_) << log_;
    }

    static fs::path root() { return *scratch_ / "root"; }

    static ScratchDir *scratch_;
    static fs::path deb_;
    static bool extracted_;
    static std::string log_;
    static std::string missing_;
};

ScratchDir *DebianPackage::scratch_ = nullptr;
fs::path DebianPackage::deb_;
bool DebianPackage::extracted_ = false;
std::string DebianPackage::log_;
std::string DebianPackage::missing_;

TEST_F(DebianPackage, DependsOnTheLibrariesItsBinariesNeed) {
    Output depends = run("dpkg-deb -f " + quote(deb_) + " Depends");
    ASSERT_EQ(depends.status, 0);
    for (const char *package : {"libc6", "libcurl4", "libexpat1", "libssl3", "libsqlite3-0"}) {
        EXPECT_NE(depends.out.find(std::string(package) + " ("), std::string::npos)
            << package << " in " << depends.out;
    }
    EXPECT_EQ(run("dpkg-deb -f " + quote(deb_) + " Package").out, "mod-zelkor\n");
    // The toolkit and the host's library are libraries others may link: the package says which.
    EXPECT_EQ(slurp(*scratch_ / "control/shlibs"),
              "libosptk 4 mod-zelkor (>= 0.1.0)\nlibqorix 1 mod-zelkor (>= 0.1.0)\n");
    EXPECT_EQ(slurp(*scratch_ / "control/conffiles"), "/etc/logrotate.d/mod-zelkor\n");
}

TEST_F(DebianPackage, RunsTheDemoFromItsContents) {
    expect_scenarios_run(root() / "usr", *scratch_ / "scenarios");
    expect_resolved_inside(root(), root() / "usr/bin/qorix", {"libqorix.so.1"});
    expect_resolved_inside(root(), root() / "usr/lib/qorix/mod/mod_zelkor.so",
                           {"libqorix.so.1", "libosptk.so.4"});
}

TEST_F(DebianPackage, HoldsTheUnitAndTheLogrotateSnippet) {
    expect_unit_verified(root(), "/usr", root() / "usr/lib/systemd/system/ospd.service",
                         scratch_->path());
    EXPECT_TRUE(fs::is_regular_file(root() / "etc/logrotate.d/mod-zelkor"));
    EXPECT_TRUE(fs::is_regular_file(root() / "usr/share/man/man8/ospd.8"));
}

} // namespace
