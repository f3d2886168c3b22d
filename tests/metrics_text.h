// Prometheus's text exposition format read back, strictly: every family's # HELP and # TYPE
// before its samples, sample names of a declared family (a histogram's _bucket, _sum and
// _count), label values with only the escapes the format has, values that are numbers. What is
// wrong goes into problems, one line each, so that a test shows all of it at once.
#ifndef ZELKOR_TESTS_METRICS_TEXT_H
#define ZELKOR_TESTS_METRICS_TEXT_H

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace metrics_text {

using Labels = std::vector<std::pair<std::string, std::string>>;

// One sample line after parsing. parse() also keeps samples whose value or family it reported as
// wrong, so look at Page::problems before relying on one.
struct Sample {
    std::string name;
    // Kept in the order of the line, with the escapes in the values already resolved.
    Labels labels; // as written
    double value = 0;
};

// What parse() found in one page. The lookups below read only samples and never look at problems.
struct Page {
    std::map<std::string, std::string> types; // family -> counter, gauge, histogram
    // Families with a HELP line so far; parse() checks it at each sample, so a HELP that comes
    // later does not count for that sample.
    std::set<std::string> helped;
    std::vector<Sample> samples;
    std::vector<std::string> problems;

    // The sample of name with exactly these labels (in any order); -1 when there is none.
    double value(const std::string &name, Labels labels = {}) const {
        // Both sides are sorted copies, so label order does not matter but the sets must be equal:
        // asking for x without labels does not find x{a="1"}. The first match wins.
        std::sort(labels.begin(), labels.end());
        for (const Sample &s : samples) {
            Labels have = s.labels;
            std::sort(have.begin(), have.end());
            if (s.name == name && have == labels) {
                return s.value;
            }
        }
        // A sample whose real value is -1 looks the same as a missing one.
        return -1;
    }

    // A histogram's series for one label: its buckets' (le, count) in order, sum and count.
    struct Histogram {
        // The bounds stay text, so "+Inf" is compared as a string. The order is that of the page;
        // nothing sorts or checks it.
        std::vector<std::pair<std::string, double>> buckets;
        // Stays -1 when the page has no such sample, as does count.
        double sum = -1;
        double count = -1;
    };
    // Collects the samples that carry the given label, whatever other labels they have. The label
    // must therefore pick out one series: with two that share it, their buckets run together and
    // the last sum and count win.
    Histogram histogram(const std::string &name,
                        const std::pair<std::string, std::string> &label) const {
        Histogram h;
        for (const Sample &s : samples) {
            const bool ours = std::find(s.labels.begin(), s.labels.end(), label) != s.labels.end();
            if (!ours) {
                continue;
            }
            if (s.name == name + "_bucket") {
                for (const auto &[k, v] : s.labels) {
                    if (k == "le") {
                        h.buckets.emplace_back(v, s.value);
                    }
                }
            } else if (s.name == name + "_sum") {
                h.sum = s.value;
            } else if (s.name == name + "_count") {
                h.count = s.value;
            }
        }
        return h;
    }
};

// Family names may contain colons, label names may not, hence the flag. Neither may be empty or
// start with a digit.
inline bool is_name(const std::string &s, bool colon) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) {
        return false;
    }
    return std::all_of(s.begin(), s.end(), [colon](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || (colon && c == ':');
    });
}

// The family a sample name belongs to, given the families declared so far; "" for none.
inline std::string family_of(const Page &p, const std::string &name) {
    // A histogram's bare name is not accepted here, since its samples must carry one of the
    // suffixes. A gauge that is itself named x_count is found here, before any suffix is cut off.
    if (p.types.count(name) != 0 && p.types.at(name) != "histogram") {
        return name;
    }
    for (const char *suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        // The strict size comparison keeps the base from being empty. For x_bucket the base is x,
        // which counts only if x was declared a histogram.
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            const std::string base = name.substr(0, name.size() - s.size());
            auto it = p.types.find(base);
            if (it != p.types.end() && it->second == "histogram") {
                return base;
            }
        }
    }
    return "";
}

// Reads the page line by line and goes on after a problem. The declarations seen so far decide how
// a sample is judged, so the order of lines matters.
inline Page parse(const std::string &text) {
    Page p;
    // Checked on the whole text, because getline drops the line feed and would hide that the last
    // one is missing.
    if (!text.empty() && text.back() != '\n') {
        p.problems.push_back("the last line has no line feed");
    }
    std::istringstream in(text);
    int number = 0;
    std::string last_family;
    std::set<std::string> finished; // families whose samples are over
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.empty()) {
            continue;
        }
        if (line[0] == '#') {
            std::istringstream words(line);
            std::string hash, keyword, name;
            words >> hash >> keyword >> name;
            if (keyword == "HELP") {
                if (!p.helped.insert(name).second) {
                    p.problems.push_back(where + "a second HELP for " + name);
                }
            } else if (keyword == "TYPE") {
                std::string type;
                words >> type;
                if (type != "counter" && type != "gauge" && type != "histogram") {
                    p.problems.push_back(where + "type " + type);
                }
                // An unknown type is stored too, so that its samples do not add a missing family
                // to the problem already reported. On a second TYPE the first one stays.
                if (!p.types.emplace(name, type).second) {
                    p.problems.push_back(where + "a second TYPE for " + name);
                }
                if (type == "counter" &&
                    (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0)) {
                    p.problems.push_back(where + "counter " + name + " does not end in _total");
                }
            }
            if (!is_name(name, true)) {
                p.problems.push_back(where + "family name '" + name + "'");
            }
            continue;
        }
        Sample s;
        size_t i = 0;
        // For x_bucket{le="1"} 3 this stops at index 8, the brace. The label loop then takes le as
        // key and 1 as value and leaves i at 15, the closing brace; one step further is the space,
        // and the value starts at 17.
        while (i < line.size() && line[i] != '{' && line[i] != ' ') {
            ++i;
        }
        s.name = line.substr(0, i);
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                const size_t eq = line.find('=', i);
                if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
                    p.problems.push_back(where + "a label without =\"");
                    // Leaves i inside the label, so the line normally fails the space check below
                    // as well and its sample is dropped.
                    break;
                }
                std::string key = line.substr(i, eq - i);
                if (!is_name(key, false)) {
                    p.problems.push_back(where + "label name '" + key + "'");
                }
                std::string value;
                size_t j = eq + 2;
                bool closed = false;
                for (; j < line.size(); ++j) {
                    if (line[j] == '\\') {
                        if (j + 1 >= line.size()) {
                            break;
                        }
                        // Takes the escaped character together with its backslash, so that an
                        // escaped quote does not end the value.
                        const char e = line[++j];
                        if (e == 'n') {
                            value += '\n';
                        } else if (e == '\\' || e == '"') {
                            value += e;
                        } else {
                            p.problems.push_back(where + "an escape \\" + std::string(1, e));
                        }
                    } else if (line[j] == '"') {
                        closed = true;
                        break;
                    } else {
                        value += line[j];
                    }
                }
                if (!closed) {
                    p.problems.push_back(where + "a label value without its closing quote");
                    break;
                }
                s.labels.emplace_back(key, value);
                i = j + 1;
                if (i < line.size() && line[i] == ',') {
                    ++i;
                }
            }
            ++i; // '}'
        }
        // An unclosed label set leaves i past the end of the line, so the bound is tested before
        // the character.
        if (i >= line.size() || line[i] != ' ') {
            p.problems.push_back(where + "no value: " + line);
            continue;
        }
        const std::string value = line.substr(i + 1);
        char *end = nullptr;
        // Infinity becomes the finite 1e308. In that case end stays null, which is why the next
        // test looks at the text before it dereferences end.
        s.value = value == "+Inf" ? 1e308 : std::strtod(value.c_str(), &end);
        // The number must reach the end of the line, so a timestamp after the value is reported
        // too.
        if (value != "+Inf" && (end == value.c_str() || *end != '\0')) {
            p.problems.push_back(where + "value '" + value + "'");
        }
        const std::string family = family_of(p, s.name);
        if (family.empty()) {
            p.problems.push_back(where + s.name + " of no family declared before it");
        } else {
            if (p.helped.count(family) == 0) {
                p.problems.push_back(where + family + " has no HELP");
            }
            // With samples of families a, b, a, the step to b puts a into finished, and the return
            // to a is reported once. The empty name inserted at the first family is harmless, as
            // an empty family never gets here.
            if (family != last_family) {
                if (finished.count(family) != 0) {
                    p.problems.push_back(where + family + "'s samples are not together");
                }
                finished.insert(last_family);
                last_family = family;
            }
        }
        p.samples.push_back(std::move(s));
    }
    // The opposite case, a TYPE without HELP, shows up above at the family's samples.
    for (const std::string &h : p.helped) {
        if (p.types.count(h) == 0) {
            p.problems.push_back(h + " has HELP but no TYPE");
        }
    }
    return p;
}

} // namespace metrics_text

#endif
