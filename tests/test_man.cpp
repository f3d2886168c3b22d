// The man pages kept true: every option a program's --help prints is an entry of its page, every
// setting and profile parameter the module reads is an entry of osp.conf(5), every environment
// variable the programs and the toolkit read is an entry of qorix(1), and each page has the
// sections an operator looks for and renders without a warning.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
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
std::string plain(const std::string &line) {
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char next = line[i + 1];
        if (next == '-') {
            out += '-';
            i++;
        } else if (next == '&' || next == 'c' || next == '|') {
            i++;
        } else if (next == 'f' && i + 2 < line.size()) {
            i += line[i + 2] == '(' ? 4 : 2; // \fB, or \f(CR
        } else {
            out += line[i];
        }
    }
    return out;
}

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// The words of a text: runs of letters, digits, '_' and '-' ("--conf", "OSPTK_SPOOL_DIR").
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() && word_char(text[end])) {
            end++;
        }
        if (end > i) {
            words.push_back(text.substr(i, end - i));
        }
        i = end == i ? i + 1 : end;
    }
    return words;
}

// The words of the terms of a page's tagged paragraphs (the line after each .TP or .TQ):
// "--conf", "http-timeout", "OSPTK_SPOOL_DIR".
std::set<std::string> entry_words(const std::string &text) {
    std::set<std::string> words;
    std::istringstream in(text);
    bool term = false;
    for (std::string line; std::getline(in, line);) {
        if (term) {
            for (const std::string &word : words_of(plain(line))) {
                words.insert(word);
            }
        }
        term = line == ".TP" || line == ".TQ";
    }
    return words;
}

// The options a --help text names: "-x", "--check-config", each where a word begins.
std::set<std::string> help_options(const std::string &help) {
    std::set<std::string> options;
    const std::string starts = " \t\n[|(,";
    for (size_t i = 0; i < help.size(); i++) {
        if (help[i] != '-' || (i > 0 && starts.find(help[i - 1]) == std::string::npos)) {
            continue;
        }
        size_t end = i;
        while (end < help.size() && word_char(help[end])) {
            end++;
        }
        const std::string word = help.substr(i, end - i);
        const size_t dashes = word.rfind("--", 0) == 0 ? 2 : 1;
        if (word.size() > dashes && std::isalpha(static_cast<unsigned char>(word[dashes]))) {
            options.insert(word);
        }
        i = end;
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
    std::istringstream body(source.substr(start, source.find("\n};", start) - start));
    std::string line;
    std::getline(body, line); // the table's own line
    while (std::getline(body, line)) {
        const size_t row = line.find_first_not_of(' ');
        if (row != std::string::npos && line.compare(row, 2, "{\"") == 0) {
            const size_t end = line.find('"', row + 2);
            names.push_back(line.substr(row + 2, end - row - 2));
        }
    }
    return names;
}

// The names a text reads with getenv("NAME").
std::set<std::string> getenv_names(const std::string &text) {
    std::set<std::string> names;
    const std::string call = "getenv(\"";
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
        const size_t start = at + call.size();
        const size_t end = text.find('"', start);
        if (end != std::string::npos) {
            names.insert(text.substr(start, end - start));
        }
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
    for (const auto &file : fs::recursive_directory_iterator(kSource / "src")) {
        const std::string path = file.path().string();
        if (!file.is_regular_file() || path.find("/osptk/testing/") != std::string::npos) {
            continue;
        }
        for (const std::string &name : getenv_names(slurp(path))) {
            variables.insert(name);
        }
    }
    ASSERT_TRUE(variables.count("OSPTK_SPOOL_DIR") == 1) << "no getenv found under src/";
    const std::set<std::string> entries = entry_words(page_text("qorix.1"));
    for (const std::string &variable : variables) {
        EXPECT_EQ(entries.count(variable), 1u) << "qorix.1 has no entry for " << variable;
    }
}

} // namespace
