// What a host author builds against: the toolkit's installed headers, the calls that name an
// error and the library's version, as the shipped libosptk.so answers them, and docs/errors.md
// held to the one table of error numbers.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "error_names.h"
#include "osptk_extensions.h"
#include "program_output.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = ZELKOR_BUILD_DIR;
const fs::path kSource = ZELKOR_SOURCE_DIR;
const fs::path kPublicHeaders = kSource / "src/osptk/include";
const std::string kCc = ZELKOR_CC;
const std::string kCxx = ZELKOR_CXX;

std::string slurp(const fs::path &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quote(const fs::path &path) {
    return "'" + path.string() + "'";
}

// The library as it ships (not the tests' variant, which this program does not link), opened
// as a host opens it.
class ShippedToolkit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        handle_ = dlopen((kBuild + "/lib/libosptk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        handle_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(handle_, nullptr) << dlerror(); }

    template <class F> static F *call(const char *name) {
        return reinterpret_cast<F *>(dlsym(handle_, name));
    }

    static void *handle_;
};

void *ShippedToolkit::handle_ = nullptr;

TEST_F(ShippedToolkit, NamesEveryErrorOfTheTableAndNoneElse) {
    auto *error_text = call<decltype(osptk_error_text)>("osptk_error_text");
    ASSERT_NE(error_text, nullptr) << "osptk_error_text is not exported";
    for (const zelkor::ErrorName &row : zelkor::kErrorNames) {
        SCOPED_TRACE(row.number);
        const char *text = error_text(row.number);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.words);
    }
    // A server's own number, a negative one, the ends of the range: never NULL.
    for (int number : {-1, 1, 13101, 15030, 99999, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(number);
        const char *text = error_text(number);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "unknown error");
    }
}

TEST_F(ShippedToolkit, SaysItsVersionAsTheHeadersAndItsSonameDo) {
    auto *version = call<decltype(osptk_version)>("osptk_version");
    auto *number = call<decltype(osptk_version_number)>("osptk_version_number");
    ASSERT_NE(version, nullptr) << "osptk_version is not exported";
    ASSERT_NE(number, nullptr) << "osptk_version_number is not exported";
    const std::string expected = std::to_string(OSPTK_VERSION_MAJOR) + "." +
                                 std::to_string(OSPTK_VERSION_MINOR) + "." +
                                 std::to_string(OSPTK_VERSION_PATCH);
    EXPECT_EQ(version(), expected);
    EXPECT_EQ(number(), OSPTK_VERSION_NUMBER);
    EXPECT_EQ(number() / 10000, OSPTK_VERSION_MAJOR);
    // The major number is the soname's: a host linked against libosptk.so.4 reads 4 here.
    Output elf = run("readelf -d " + quote(kBuild + "/lib/libosptk.so"));
    ASSERT_EQ(elf.status, 0);
    EXPECT_NE(
        elf.out.find("Library soname: [libosptk.so." + std::to_string(OSPTK_VERSION_MAJOR) + "]"),
        std::string::npos)
        << elf.out;
    // The file name the build gives the library carries the whole version.
    EXPECT_TRUE(fs::exists(kBuild + "/lib/libosptk.so." + expected));
}

// Each installed header compiles first and alone, in C and in C++, with the one include folder
// that `pkg-config --cflags osptk` gives (the source folder is laid out as the installed one).
TEST(PublicHeaders, EachCompilesAloneFromTheOneFolder) {
    const ScratchDir scratch("zelkor-public-headers");
    std::set<std::string> headers;
    for (const auto &entry : fs::directory_iterator(kPublicHeaders)) {
        headers.insert(entry.path().filename().string());
    }
    EXPECT_EQ(headers, (std::set<std::string>{"comm_errors.h", "osptk.h", "osptk_extensions.h"}));
    const std::pair<std::string, std::string> compilers[] = {
        {kCc + " -x c -std=c99 -pedantic", "c"},
        {kCxx + " -x c++ -std=c++17 -pedantic", "cpp"},
    };
    for (const std::string &header : headers) {
        for (const auto &[compiler, ext] : compilers) {
            SCOPED_TRACE(header + " as " + ext);
            const fs::path source = scratch / ("uses_" + header + "." + ext);
            std::ofstream(source) << "#include <" << header << ">\n#include <" << header
                                  << ">\nint main(void) { return 0; }\n";
            const Output cc = run(compiler + " -Wall -Wextra -Werror -fsyntax-only -I" +
                                  quote(kPublicHeaders) + " " + quote(source) + " 2>&1");
            EXPECT_EQ(cc.status, 0) << cc.out;
        }
        // Guarded by the toolkit's name and the file's, and public in word too.
        const std::string text = slurp(kPublicHeaders / header);
        std::string guard = "OSPTK_";
        for (char c : header.substr(0, header.size() - 2)) {
            guard += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        guard += "_H";
        EXPECT_NE(text.find("#ifndef " + guard + "\n#define " + guard + "\n"), std::string::npos)
            << header << " is not guarded by " << guard;
        EXPECT_EQ(text.find("Toolkit-private"), std::string::npos) << header;
    }
}

// Every error constant the public headers declare ("OSPC_ERR_X = 123" or "OSPTK_ERR_X = 123"):
// name and number, read from their text.
std::map<std::string, int> declared_errors() {
    std::map<std::string, int> found;
    for (const auto &entry : fs::directory_iterator(kPublicHeaders)) {
        const std::string text = slurp(entry.path());
        for (const std::string prefix : {"OSPC_ERR_", "OSPTK_ERR_"}) {
            for (size_t at = text.find(prefix); at != std::string::npos;
                 at = text.find(prefix, at + 1)) {
                size_t end = at;
                while (end < text.size() &&
                       (std::isupper(static_cast<unsigned char>(text[end])) ||
                        std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
                    ++end;
                }
                size_t eq = text.find_first_not_of(' ', end);
                if (eq == std::string::npos || text[eq] != '=') {
                    continue; // a mention, not the declaration
                }
                size_t digits = text.find_first_not_of(' ', eq + 1);
                size_t stop = text.find_first_not_of("0123456789", digits);
                if (digits == std::string::npos || stop == digits) {
                    continue;
                }
                found[text.substr(at, end - at)] = std::stoi(text.substr(digits, stop - digits));
            }
        }
    }
    return found;
}

TEST(PublicHeaders, DeclareEveryNumberOfTheTableUnderItsName) {
    const std::map<std::string, int> declared = declared_errors();
    std::map<std::string, int> table;
    for (const zelkor::ErrorName &row : zelkor::kErrorNames) {
        // A server's own numbers (kErr...) are answered, never returned by a constant.
        if (std::string(row.name).starts_with("OSP")) {
            table[row.name] = row.number;
        }
    }
    EXPECT_EQ(declared, table);
    EXPECT_EQ(OSPTK_ERR_SPOOL_NOT_KEPT, 15020);
}

// The cells of a Markdown table row: "| a | `b` |" gives {"a", "`b`"}.
std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> out;
    size_t at = 1;
    while (at < line.size()) {
        size_t end = line.find('|', at);
        if (end == std::string::npos) {
            break;
        }
        std::string cell = line.substr(at, end - at);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        out.push_back(cell);
        at = end + 1;
    }
    return out;
}

// The rows of the table under a heading of docs/errors.md whose header row starts with the
// given cells, in their order.
std::vector<std::vector<std::string>> doc_table(const std::string &heading,
                                                const std::vector<std::string> &header) {
    std::istringstream doc(slurp(kSource / "docs/errors.md"));
    std::vector<std::vector<std::string>> rows;
    bool in_section = false;
    bool in_table = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.starts_with("#")) {
            in_section = line == heading;
            in_table = false;
            continue;
        }
        if (!in_section || !line.starts_with("|")) {
            in_table = false;
            continue;
        }
        std::vector<std::string> c = cells(line);
        if (!in_table) {
            in_table =
                c.size() >= header.size() && std::equal(header.begin(), header.end(), c.begin());
            continue;
        }
        if (!c.empty() && !c[0].starts_with("---")) {
            rows.push_back(std::move(c));
        }
    }
    return rows;
}

TEST(ErrorsDoc, ListsEveryRowOfTheTableInOrderUnderItsName) {
    const auto rows = doc_table("# The toolkit's error numbers", {"Number", "Name"});
    std::vector<std::pair<std::string, std::string>> doc;
    for (const auto &row : rows) {
        ASSERT_GE(row.size(), 5u) << row[0];
        doc.emplace_back(row[0], row[1]);
        EXPECT_FALSE(row[2].empty()) << row[0] << " says nothing of what it means";
    }
    std::vector<std::pair<std::string, std::string>> table;
    for (const zelkor::ErrorName &row : zelkor::kErrorNames) {
        table.emplace_back(std::to_string(row.number), "`" + std::string(row.name) + "`");
    }
    EXPECT_EQ(doc, table);
}

// What the module's own lines print besides error numbers: each number they can show, named.
TEST(ErrorsDoc, SaysWhatEachProtocolNumberTheModulePrintsIs) {
    const auto rows = doc_table("## The module's other numbers", {"Protocol", "Name"});
    std::map<std::string, std::string> doc;
    for (const auto &row : rows) {
        doc[row[0]] = row[1];
    }
    const std::map<std::string, std::string> expected = {
        {"-16", "`OSPC_PROTNAME_UNKNOWN`"}, {"-15", "`OSPC_PROTNAME_UNDEFINED`"},
        {"0", "`OSPC_PROTNAME_SIP`"},       {"1", "`OSPC_PROTNAME_Q931`"},
        {"2", "`OSPC_PROTNAME_LRQ`"},       {"3", "`OSPC_PROTNAME_IAX`"},
        {"4", "`OSPC_PROTNAME_T37`"},       {"5", "`OSPC_PROTNAME_T38`"},
        {"6", "`OSPC_PROTNAME_SKYPE`"},     {"7", "`OSPC_PROTNAME_SMPP`"},
        {"8", "`OSPC_PROTNAME_XMPP`"},      {"9", "`OSPC_PROTNAME_SMS`"},
    };
    for (const auto &[number, name] : expected) {
        SCOPED_TRACE(number);
        EXPECT_EQ(doc[number], name);
    }
    // The values the header gives the names are the ones listed.
    EXPECT_EQ(OSPC_PROTNAME_UNKNOWN, -16);
    EXPECT_EQ(OSPC_PROTNAME_IAX, 3);
    EXPECT_EQ(OSPC_PROTNAME_SMS, 9);
}

} // namespace
