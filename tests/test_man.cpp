// The man pages kept true: every option a program's --help prints is an entry of its page, every
// setting and profile parameter the module reads is an entry of osp.conf(5), every environment
// variable the programs and the toolkit read is an entry of qorix(1), and each page has the
// sections an operator looks for and renders without a warning.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_output.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(ZELKOR_FIXTURES).parent_path().parent_path();
const std::string kBuild = ZELKOR_BUILD_DIR;

std::string page_text(const std::string &page) {
    return slurp((kSource / "man" / page).string());
}

// A roff line as it reads: "\-" is a dash, and font changes and the zero-width escapes go.
std::string plain(std::string line) {
    static const std::regex kEscapes(R"(\\f[BIRP]|\\f\(..|\\&|\\c|\\\|)");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    return std::regex_replace(line, kEscapes, "");
}

// The words of the terms of a page's tagged paragraphs (the line after each .TP or .TQ):
// "--conf", "http-timeout", "OSPTK_SPOOL_DIR".
std::set<std::string> entry_words(const std::string &text) {
    std::set<std::string> words;
    std::istringstream in(text);
    bool term = false;
    static const std::regex kWord("[A-Za-z0-9_-]+");
    for (std::string line; std::getline(in, line);) {
        if (term) {
            const std::string p = plain(line);
            for (std::sregex_iterator it(p.begin(), p.end(), kWord), end; it != end; ++it) {
                words.insert(it->str());
            }
        }
        term = line == ".TP" || line == ".TQ";
    }
    return words;
}

// The options a --help text names: "-x", "--check-config", each where a word begins.
std::set<std::string> help_options(const std::string &help) {
    std::set<std::string> options;
    static const std::regex kOption(R"((?:^|[\s\[|(,])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (std::sregex_iterator it(help.begin(), help.end(), kOption), end; it != end; ++it) {
        options.insert((*it)[1].str());
    }
    return options;
}

// The names of the rows of a table in the module's source: `const TYPE NAME[] = {`, then one
// `{"name", ...` a row until `};`.
std::vector<std::string> table_names(const std::string &source, const std::string &table) {
    std::vector<std::string> names;
    const size_t start = source.find(table + "[] = {");
    if (start == std::string::npos) {
        return names;
    }
    const size_t end = source.find("\n};", start);
    const std::string body = source.substr(start, end - start);
    static const std::regex kRow(R"(\n\s*\{"([a-z0-9-]+)\")");
    for (std::sregex_iterator it(body.begin(), body.end(), kRow), e; it != e; ++it) {
        names.push_back((*it)[1].str());
    }
    return names;
}

struct PageCase {
    const char *page;
    std::vector<const char *> sections;
};

// What a page prints as in a test's name and its failures.
void PrintTo(const PageCase &c, std::ostream *out) {
    *out << c.page;
}

const std::vector<const char *> kProgramSections = {"NAME",    "SYNOPSIS",    "DESCRIPTION",
                                                    "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                                                    "FILES",   "EXAMPLES",    "SEE ALSO"};

const PageCase kPages[] = {
    {"qorix.1", kProgramSections},
    {"ospd.8", kProgramSections},
    {"ospd-testpki.1", kProgramSections},
    {"osp.conf.5",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "SETTINGS", "PROFILE PARAMETERS", "ENVIRONMENT", "FILES",
      "EXAMPLES", "SEE ALSO"}},
};

// A test's name from a page's: "osp.conf.5" gives "osp_conf_5".
std::string test_name(std::string page) {
    for (char &c : page) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return page;
}

class ManPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(ManPage, HasTheSectionsAnOperatorLooksFor) {
    const std::string text = page_text(GetParam().page);
    ASSERT_FALSE(text.empty()) << "man/" << GetParam().page << " is missing or empty";
    for (const char *section : GetParam().sections) {
        EXPECT_NE(text.find(std::string("\n.SH ") + section + "\n"), std::string::npos)
            << GetParam().page << " has no section " << section;
    }
}

TEST_P(ManPage, RendersWithoutAWarning) {
    if (run("command -v groff >/dev/null 2>&1").status != 0) {
        GTEST_SKIP() << "groff is not installed";
    }
    const fs::path page = kSource / "man" / GetParam().page;
    ASSERT_TRUE(fs::is_regular_file(page)) << page;
    const Output out = run("groff -man -ww -z -Tutf8 '" + page.string() + "' 2>&1");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "") << GetParam().page;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<PageCase> &param) {
                             return test_name(param.param.page);
                         });

struct ProgramCase {
    const char *program;
    const char *page;
};

void PrintTo(const ProgramCase &c, std::ostream *out) {
    *out << c.program;
}

const ProgramCase kPrograms[] = {
    {"qorix", "qorix.1"},
    {"ospd", "ospd.8"},
    {"ospd-testpki", "ospd-testpki.1"},
};

class ProgramPage : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramPage, HasAnEntryForEveryOptionOfItsHelp) {
    const Output help = run(kBuild + "/bin/" + GetParam().program + " --help");
    ASSERT_EQ(help.status, 0) << GetParam().program << " --help";
    const std::set<std::string> options = help_options(help.out);
    ASSERT_GE(options.size(), 3u) << "no options read from " << GetParam().program << " --help:\n"
                                  << help.out;
    const std::set<std::string> entries = entry_words(page_text(GetParam().page));
    for (const std::string &option : options) {
        EXPECT_EQ(entries.count(option), 1u) << GetParam().page << " has no entry for "
                                             << GetParam().program << "'s option " << option;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramPage, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramCase> &param) {
                             return test_name(param.param.program);
                         });

// Both tables the module reads osp.conf by: the settings, and each profile's parameters.
TEST(OspConfPage, HasAnEntryForEverySettingAndParameterTheModuleReads) {
    const std::string source =
        slurp((kSource / "src/mod/applications/mod_zelkor/mod_zelkor.cpp").string());
    const std::set<std::string> entries = entry_words(page_text("osp.conf.5"));
    for (const char *table : {"osp_settings", "osp_params"}) {
        SCOPED_TRACE(table);
        const std::vector<std::string> names = table_names(source, table);
        ASSERT_GE(names.size(), 5u) << "the rows of " << table << " were not found";
        for (const std::string &name : names) {
            EXPECT_EQ(entries.count(name), 1u)
                << "osp.conf.5 has no entry for " << name << " (" << table << ")";
        }
    }
}

// What the programs and the toolkit read of the environment; the toolkit's test variant aside.
TEST(QorixPage, HasAnEntryForEveryVariableTheProgramsRead) {
    std::set<std::string> variables;
    static const std::regex kGetenv(R"re(getenv\("([A-Z0-9_]+)"\))re");
    for (const auto &file : fs::recursive_directory_iterator(kSource / "src")) {
        const std::string path = file.path().string();
        if (!file.is_regular_file() || path.find("/osptk/testing/") != std::string::npos) {
            continue;
        }
        const std::string text = slurp(path);
        for (std::sregex_iterator it(text.begin(), text.end(), kGetenv), e; it != e; ++it) {
            variables.insert((*it)[1].str());
        }
    }
    ASSERT_TRUE(variables.count("OSPTK_SPOOL_DIR") == 1) << "no getenv found under src/";
    const std::set<std::string> entries = entry_words(page_text("qorix.1"));
    for (const std::string &variable : variables) {
        EXPECT_EQ(entries.count(variable), 1u) << "qorix.1 has no entry for " << variable;
    }
}

} // namespace
