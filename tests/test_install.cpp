// The product as it ships: installed from this build tree into a folder of the test's own
// (cmake --install with DESTDIR). The installed programs run the example scenarios against a copy
// of the installed configuration and find their libraries and the module inside the installed
// tree alone; what the system reads (the unit, the logrotate snippet, the configuration folders)
// lands where the system looks, whatever the prefix.
#include <gtest/gtest.h>

#include "install_checks.h"
#include "program_output.h"
#include "scratch_dir.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace install_checks;

const std::string kCmake = ZELKOR_CMAKE;
const std::string kCc = ZELKOR_CC;

// cmake --install of this build under `prefix`, inside the folder `root` (DESTDIR).
Output install_into(const fs::path &root, const std::string &prefix, const fs::path &err_file) {
    return run_clean("DESTDIR=" + quote(root) + " " + quote(kCmake) + " --install " +
                         quote(kBuild) + " --prefix " + quote(prefix),
                     err_file);
}

// --- cmake --install into a DESTDIR, prefix /usr/local ---------------------------------------

class InstalledTree : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir("zelkor-install");
        Output r = install_into(root(), "/usr/local", *scratch_ / "install.stderr");
        install_status_ = r.status;
        install_log_ = r.out + r.err;
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(install_status_, 0) << install_log_; }

    static fs::path root() { return *scratch_ / "root"; }
    // DESTDIR is put in front of the install prefix, so /usr/local ends up as usr/local below
    // root().
    static fs::path prefix() { return root() / "usr/local"; }

    static ScratchDir *scratch_;
    static int install_status_;
    static std::string install_log_;
};

ScratchDir *InstalledTree::scratch_ = nullptr;
// Starts as a failure, so tests cannot pass on an install that did not run.
int InstalledTree::install_status_ = -1;
std::string InstalledTree::install_log_;

TEST_F(InstalledTree, PutsEachFileInItsPlace) {
    struct Case {
        const char *path; // under the prefix, or from the root when it starts with /
        fs::file_type type;
        bool executable;
    };
    const Case cases[] = {
        {"bin/qorix", fs::file_type::regular, true},
        {"bin/ospd", fs::file_type::regular, true},
        {"bin/ospd-testpki", fs::file_type::regular, true},
        // The host's runtime is private to it: beside the module folder, no link to build with.
        {"lib/qorix/libqorix.so.1.0.0", fs::file_type::regular, false},
        {"lib/qorix/libqorix.so.1", fs::file_type::symlink, false},
        {"lib/qorix/libqorix.so", fs::file_type::not_found, false},
        {"lib/libqorix.so.1", fs::file_type::not_found, false},
        {"lib/libqorix.so", fs::file_type::not_found, false},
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
        // Where systemd and logrotate look, and the folders the unit and the snippet name.
        {"/etc/systemd/system/ospd.service", fs::file_type::regular, false},
        {"/etc/logrotate.d/mod-zelkor", fs::file_type::regular, false},
        {"/etc/qorix/conf/osp.conf", fs::file_type::regular, false},
        {"/etc/qorix/conf/routes.xml", fs::file_type::regular, false},
        {"/etc/qorix/conf/lnp.xml", fs::file_type::regular, false},
        {"/etc/ospd/routes.xml.example", fs::file_type::regular, false},
        {"/etc/default/ospd", fs::file_type::regular, false},
        // Not served until the administrator puts a route table there.
        {"/etc/ospd/routes.xml", fs::file_type::not_found, false},
        {"lib/systemd/system/ospd.service", fs::file_type::not_found, false},
        {"etc/logrotate.d/mod-zelkor", fs::file_type::not_found, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path path =
            c.path[0] == '/' ? root() / std::string(c.path + 1) : prefix() / c.path;
        fs::file_status st = fs::symlink_status(path);
        EXPECT_EQ(st.type(), c.type);
        if (c.type == fs::file_type::regular) {
            EXPECT_EQ((st.permissions() & fs::perms::owner_exec) != fs::perms::none, c.executable);
        }
    }
    EXPECT_EQ(fs::read_symlink(prefix() / "lib/libosptk.so.4"), "libosptk.so.4.0.0");
    EXPECT_EQ(slurp(root() / "etc/qorix/conf/osp.conf"),
              slurp(kSource + "/examples/conf/osp.conf"));
    EXPECT_EQ(slurp(root() / "etc/ospd/routes.xml.example"),
              slurp(kSource + "/examples/conf/routes.xml"));
    // ospd's options, all commented: the unit's defaults hold until the administrator sets one.
    std::string defaults = slurp(root() / "etc/default/ospd");
    EXPECT_NE(defaults.find("\n#OSPD_OPTIONS=\"--listen 127.0.0.1 --port 5045\"\n"),
              std::string::npos)
        << defaults;
    EXPECT_NE(defaults.find("LoadCredential=ospd.key:/etc/ospd/ospd.key"), std::string::npos);
    EXPECT_EQ(defaults.find("\nOSPD_OPTIONS"), std::string::npos) << defaults;
    // The install says where the unit went and what to do with it.
    EXPECT_NE(install_log_.find("ospd.service is in /etc/systemd/system: run `systemctl "
                                "daemon-reload`"),
              std::string::npos)
        << install_log_;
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
    EXPECT_EQ(soname(prefix() / "lib/qorix/libqorix.so.1"), "libqorix.so.1");
    // With no module folder given, qorix takes the installed one; the installed configuration
    // folder is the examples'.
    Output status =
        run_clean(quote(prefix() / "bin/qorix") + " --conf " + quote(root() / "etc/qorix/conf") +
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
    expect_unit_verified(root(), "/usr/local", root() / "etc/systemd/system/ospd.service",
                         scratch_->path());
    // The usage files are cut in place: their writers keep them open (docs/usage_file.md).
    std::string rotate = slurp(root() / "etc/logrotate.d/mod-zelkor");
    EXPECT_NE(rotate.find("\n    copytruncate\n"), std::string::npos) << rotate;
    EXPECT_EQ(rotate.find("\n    create"), std::string::npos) << rotate;
    EXPECT_NE(rotate.find("/etc/qorix/conf/*.usage.jsonl {"), std::string::npos) << rotate;
}

// --- other prefixes, and an install over an existing configuration ----------------------------

// Whatever the prefix, the unit goes where systemd reads units (the distribution's folder for
// /usr, the administrator's for any other) and the snippet where logrotate reads them.
TEST(InstallPrefix, PutsTheUnitAndTheSnippetWhereTheSystemLooks) {
    struct Case {
        const char *prefix;
        const char *unit;
    };
    const Case cases[] = {
        {"/usr", "lib/systemd/system/ospd.service"},
        {"/usr/local", "etc/systemd/system/ospd.service"},
        {"/opt/zelkor", "etc/systemd/system/ospd.service"},
    };
    ScratchDir scratch("zelkor-install-prefix");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        const fs::path root = scratch / (std::string("root") + std::to_string(&c - cases));
        Output r = install_into(root, c.prefix, scratch / "install.stderr");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string unit = slurp(root / c.unit);
        EXPECT_NE(unit.find("\nExecStart=" + std::string(c.prefix) + "/bin/ospd --routes "),
                  std::string::npos)
            << unit;
        EXPECT_TRUE(fs::is_regular_file(root / "etc/logrotate.d/mod-zelkor"));
        EXPECT_TRUE(fs::is_regular_file(root / "etc/qorix/conf/osp.conf"));
        EXPECT_TRUE(fs::is_regular_file(root / "etc/default/ospd"));
        // Nowhere else: a file under PREFIX/etc is one nothing reads.
        EXPECT_FALSE(fs::exists(root / fs::path(c.prefix).relative_path() / "etc"));
    }
}

// What the administrator changed in /etc stays as it is when the product is installed again.
TEST(InstallPrefix, KeepsTheAdministratorsConfiguration) {
    ScratchDir scratch("zelkor-install-keep");
    const fs::path root = scratch / "root";
    ASSERT_EQ(install_into(root, "/usr", scratch / "first.stderr").status, 0);
    const char *const mine[] = {"etc/qorix/conf/osp.conf", "etc/qorix/conf/routes.xml",
                                "etc/default/ospd", "etc/ospd/routes.xml.example"};
    for (const char *file : mine) {
        std::ofstream(root / file) << "changed by the administrator\n";
    }
    fs::remove(root / "etc/qorix/conf/lnp.xml");
    Output again = install_into(root, "/usr", scratch / "again.stderr");
    ASSERT_EQ(again.status, 0) << again.err;
    for (const char *file : mine) {
        SCOPED_TRACE(file);
        EXPECT_EQ(slurp(root / file), "changed by the administrator\n");
        EXPECT_NE(again.out.find("Kept: " + (root / file).string()), std::string::npos)
            << again.out;
    }
    // A file the administrator removed comes back from the examples.
    EXPECT_EQ(slurp(root / "etc/qorix/conf/lnp.xml"), slurp(kSource + "/examples/conf/lnp.xml"));
}

} // namespace
