// The Debian packages as `make package` builds them (packaging/build-debs.sh: dpkg-buildpackage
// and debhelper from debian/, on a copy of this tree in a folder of the test's own): lintian
// finds neither an error nor a warning in any of them, each file is in the package Debian's
// split puts it in, and the packages unpacked together (dpkg-deb -x, never into the system) make
// a tree whose unit systemd accepts and whose host loads the module with its configuration.
#include <gtest/gtest.h>

#include "install_checks.h"
#include "program_output.h"
#include "scratch_dir.h"

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace install_checks;

const char *const kPackages[] = {"libosptk4", "libosptk-dev", "qorix", "ospd"};
const std::string kMultiarch = "usr/lib/" ZELKOR_MULTIARCH;
// The maintainer the build is given, as DEBFULLNAME and DEBEMAIL give an operator's.
const char *const kMaintainer = "Package Test <package-test@mod-zelkor.example>";

class DebianPackages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char *tool : {"dpkg-buildpackage", "dh", "lintian"}) {
            if (!have(tool)) {
                missing_ = std::string("no ") + tool +
                           " here: make deps installs dpkg-dev, debhelper and lintian";
                return;
            }
        }
        scratch_ = new ScratchDir("zelkor-debs");
        Output r =
            run_clean("DEBFULLNAME='Package Test' DEBEMAIL=package-test@mod-zelkor.example " +
                          quote(kSource + "/packaging/build-debs.sh") + " " + quote(out()) + " " +
                          std::to_string(ZELKOR_PACKAGE_JOBS),
                      *scratch_ / "build.stderr");
        log_ = r.out + r.err;
        built_ = r.status == 0;
        if (!built_) {
            return;
        }
        for (const char *package : kPackages) {
            const fs::path file = deb(package);
            const fs::path alone = *scratch_ / "alone" / package;
            fs::create_directories(alone);
            fs::create_directories(root());
            fs::create_directories(*scratch_ / "control");
            r = run("dpkg-deb -x " + quote(file) + " " + quote(alone) + " && dpkg-deb -x " +
                    quote(file) + " " + quote(root()) + " && dpkg-deb -e " + quote(file) + " " +
                    quote(*scratch_ / "control" / package) + " 2>&1");
            log_ += r.out;
            built_ = built_ && r.status == 0;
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
        ASSERT_TRUE(built_) << log_;
    }

    static fs::path out() { return *scratch_ / "out"; }
    static fs::path root() { return *scratch_ / "root"; }
    static fs::path deb(const std::string &package) {
        return out() / (package + "_" + version() + "_" + ZELKOR_DEB_ARCH + ".deb");
    }
    static std::string version() {
        Output r =
            run("dpkg-parsechangelog -l " + quote(kSource + "/debian/changelog") + " -SVersion");
        return r.out.substr(0, r.out.find('\n'));
    }
    static std::string control(const std::string &package, const std::string &file) {
        return slurp(*scratch_ / "control" / package / file);
    }
    static std::string field(const std::string &package, const std::string &name) {
        return run("dpkg-deb -f " + quote(deb(package)) + " " + name).out;
    }
    // The files and links of one package, from its root.
    static std::set<std::string> contents(const std::string &package) {
        std::set<std::string> found;
        const fs::path alone = *scratch_ / "alone" / package;
        for (const auto &entry : fs::recursive_directory_iterator(alone)) {
            if (!entry.is_directory() || entry.is_symlink()) {
                found.insert(entry.path().lexically_relative(alone).string());
            }
        }
        return found;
    }

    static ScratchDir *scratch_;
    static bool built_;
    static std::string log_;
    static std::string missing_;
};

ScratchDir *DebianPackages::scratch_ = nullptr;
bool DebianPackages::built_ = false;
std::string DebianPackages::log_;
std::string DebianPackages::missing_;

TEST_F(DebianPackages, PassLintianWithoutAnErrorOrAWarning) {
    std::vector<std::string> debs;
    for (const auto &entry : fs::directory_iterator(out())) {
        if (entry.path().extension() == ".deb") {
            debs.push_back(entry.path().filename().string());
        }
    }
    // The four packages and the debug symbols of the three with programs or libraries.
    EXPECT_EQ(debs.size(), 7u);
    for (const std::string &file : debs) {
        SCOPED_TRACE(file);
        Output r = run("lintian --fail-on error,warning --tag-display-limit 0 " +
                       quote(out() / file) + " 2>&1");
        std::istringstream lines(r.out);
        std::string problems;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) {
                problems += line + "\n";
            }
        }
        EXPECT_EQ(problems, "");
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST_F(DebianPackages, SplitTheFilesAsDebianSplitsALibraryAndItsPrograms) {
    const std::map<std::string, std::vector<std::string>> expected = {
        {"libosptk4", {kMultiarch + "/libosptk.so.4", kMultiarch + "/libosptk.so.4.0.0"}},
        {"libosptk-dev",
         {kMultiarch + "/libosptk.so", kMultiarch + "/pkgconfig/osptk.pc",
          "usr/include/osptk/osptk_extensions.h"}},
        {"qorix",
         {"usr/bin/qorix", kMultiarch + "/qorix/libqorix.so.1",
          kMultiarch + "/qorix/libqorix.so.1.0.0", kMultiarch + "/qorix/mod/mod_zelkor.so",
          "etc/qorix/conf/osp.conf", "etc/qorix/conf/routes.xml", "etc/qorix/conf/lnp.xml",
          "etc/logrotate.d/mod-zelkor", "usr/share/doc/qorix/copyright",
          "usr/share/mod_zelkor/examples/scenarios/01-answered.xml"}},
        {"ospd",
         {"usr/bin/ospd", "usr/bin/ospd-testpki", "lib/systemd/system/ospd.service",
          "etc/default/ospd", "etc/ospd/routes.xml.example", "usr/share/doc/ospd/copyright"}},
    };
    std::map<std::string, std::string> owner;
    for (const char *package : kPackages) {
        for (const std::string &file : contents(package)) {
            owner[file] = package;
        }
    }
    for (const auto &[package, files] : expected) {
        for (const std::string &file : files) {
            EXPECT_EQ(owner[file], package) << file;
        }
    }
    // No link to build against the host's private runtime, nothing in the old places, and every
    // man page compressed (the pages are those the build makes).
    for (const auto &[file, package] : owner) {
        SCOPED_TRACE(file);
        EXPECT_NE(fs::path(file).filename(), "libqorix.so");
        if (file.rfind("usr/include/", 0) == 0) {
            EXPECT_EQ(package, "libosptk-dev");
        }
        EXPECT_NE(file.rfind("usr/lib/lib", 0), 0u);
        EXPECT_NE(file.rfind("usr/lib/pkgconfig", 0), 0u);
        if (file.rfind("usr/share/man/", 0) == 0) {
            EXPECT_EQ(fs::path(file).extension(), ".gz");
        }
    }
    EXPECT_EQ(field("libosptk-dev", "Depends"), "libosptk4 (= " + version() + ")\n");
    EXPECT_NE(field("qorix", "Depends").find("libosptk4 (>= " + version() + ")"),
              std::string::npos);
    for (const char *package : kPackages) {
        EXPECT_EQ(field(package, "Maintainer"), std::string(kMaintainer) + "\n") << package;
    }
}

// A program built against the unpacked development package finds the headers and the library
// in the multiarch folder.
TEST_F(DebianPackages, GiveAHostBuildItsFlagsThroughPkgConfig) {
    // Not skipped without it: a skipped case would mark the whole program skipped in CTest.
    ASSERT_TRUE(have("pkg-config")) << "no pkg-config (make deps installs pkgconf)";
    const std::string pc = "PKG_CONFIG_LIBDIR=" + quote(root() / kMultiarch / "pkgconfig") +
                           " PKG_CONFIG_SYSROOT_DIR=" + quote(root()) + " pkg-config";
    Output flags = run(pc + " --cflags --libs osptk");
    ASSERT_EQ(flags.status, 0);
    EXPECT_EQ(flags.out, "-I" + (root() / "usr/include/osptk").string() + " -L" +
                             (root() / kMultiarch).string() + " -losptk \n");
}

// The public library says which package provides it and runs ldconfig; the host's private one
// needs neither.
TEST_F(DebianPackages, DeclareThePublicLibraryAndRunLdconfigForIt) {
    EXPECT_EQ(control("libosptk4", "shlibs"), "libosptk 4 libosptk4 (>= " + version() + ")\n");
    EXPECT_NE(control("libosptk4", "triggers").find("\nactivate-noawait ldconfig\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(*scratch_ / "control/qorix/shlibs"));
    EXPECT_FALSE(fs::exists(*scratch_ / "control/qorix/triggers"));
}

TEST_F(DebianPackages, ListTheConfigurationAsConffiles) {
    EXPECT_EQ(control("qorix", "conffiles"),
              "/etc/logrotate.d/mod-zelkor\n/etc/qorix/conf/lnp.xml\n/etc/qorix/conf/osp.conf\n"
              "/etc/qorix/conf/routes.xml\n");
    EXPECT_EQ(control("ospd", "conffiles"), "/etc/default/ospd\n/etc/ospd/routes.xml.example\n");
}

// ospd is not enabled by the package (it has no route table yet); a running one is stopped
// when the package is removed, and systemd forgets the unit when it is purged.
TEST_F(DebianPackages, StopARunningOspdOnRemoval) {
    EXPECT_NE(control("ospd", "prerm").find("deb-systemd-invoke stop 'ospd.service'"),
              std::string::npos)
        << control("ospd", "prerm");
    const std::string postinst = control("ospd", "postinst");
    EXPECT_NE(postinst.find("if deb-systemd-helper --quiet was-enabled 'ospd.service'; then"),
              std::string::npos)
        << postinst;
    EXPECT_NE(control("ospd", "postrm").find("deb-systemd-helper purge 'ospd.service'"),
              std::string::npos);
}

TEST_F(DebianPackages, InstallAUnitSystemdAccepts) {
    expect_unit_verified(root(), "/usr", root() / "lib/systemd/system/ospd.service",
                         scratch_->path());
}

// The unpacked host, as installed: its version, and a check of the installed configuration
// that loads the module from its installed folder; then the example calls.
TEST_F(DebianPackages, RunTheInstalledHostWithTheInstalledConfiguration) {
    const std::string qorix = quote(root() / "usr/bin/qorix");
    Output version = run_clean(qorix + " --version", *scratch_ / "version.stderr");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find(this->version()), std::string::npos) << version.out;

    const fs::path conf = root() / "etc/qorix/conf";
    Output check = run_clean("OSPTK_SPOOL_DIR=" + quote(*scratch_ / "spool") + " " + qorix +
                                 " --check-config --conf " + quote(conf),
                             *scratch_ / "check.stderr");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.err.find("qorix: configuration " + conf.string() + ": no warnings, no errors"),
              std::string::npos)
        << check.err;
    EXPECT_NE(check.out.find("default"), std::string::npos) << check.out;

    expect_scenarios_run(root() / "usr", *scratch_ / "scenarios");
    expect_resolved_inside(root(), root() / "usr/bin/qorix", {"libqorix.so.1"});
    expect_resolved_inside(root(), root() / kMultiarch / "qorix/mod/mod_zelkor.so",
                           {"libqorix.so.1", "libosptk.so.4"});
}

} // namespace
