/*
 * Writes a scenario's lines to a stream and turns ids, durations, causes and JSON records into
 * text that repeats from run to run. The label map is the shared state: label() adds to it, show()
 * only looks up, and pretty_json() reaches it through Layout. Layout is a recursive descent over
 * one text, where the methods advance a common position and append to a common current line, and a
 * false from a nested step ends the whole run.
 */
#include "transcript.h"

#include <cstring>

#include "channel.h"
#include "parse_int.h"

namespace qorix_scenario {

void Transcript::line(const std::string &text) {
    // Without a stream nothing is written, yet label() and show() still work.
    if (out_ == nullptr) {
        return;
    }
    // Names, numbers and data from the scenario file end up in lines too: whatever they hold,
    // each line stays one.
    const std::string shown = escape(text);
    fwrite(shown.data(), 1, shown.size(), out_);
    fputc('\n', out_);
    fflush(out_);
}

std::string Transcript::label(uint64_t id) {
    // The key is the id in decimal, so that show() can find it from a variable's text.
    std::string key = std::to_string(id);
    auto it = labels_.find(key);
    if (it == labels_.end()) {
        std::string label = "T";
        // Counted before the insertion: the first id gets T1, the next different one T2, and a
        // repeated id keeps its label.
        label += std::to_string(labels_.size() + 1);
        it = labels_.emplace(key, std::move(label)).first;
    }
    return it->second;
}

std::string Transcript::show(const std::string &value) {
    auto it = labels_.find(value);
    return it != labels_.end() ? it->second : escape(value);
}

bool read_u64(const std::string &text, uint64_t *out) {
    return zelkor::parse_int(text, out);
}

std::string seconds(qorix_time_t t) {
    char buf[32];
    // Milliseconds are cut, not rounded: 1999999 gives "1.999".
    snprintf(buf, sizeof(buf), "%lld.%03lld", static_cast<long long>(t / 1000000),
             static_cast<long long>((t % 1000000) / 1000));
    return buf;
}

std::string cause_text(qorix_call_cause_t cause) {
    const char *name = qorix_channel_cause2str(cause);
    std::string number = std::to_string(static_cast<int>(cause));
    return name != nullptr ? std::string(name) + " (" + number + ")" : number;
}

namespace {

// A small reader of the JSON the toolkit writes, laying it out as it goes.
class Layout {
  public:
    Layout(const std::string &in, Transcript *labels) : in_(in), labels_(labels) {}

    bool run(std::vector<std::string> *lines) {
        // The value must use up the whole text, so anything after it is a failure. Position and
        // lines are not reset, so a Layout serves one run.
        if (!value(0, "") || at_ != in_.size()) {
            return false;
        }
        lines_done_.push_back(current_);
        *lines = std::move(lines_done_);
        return true;
    }

  private:
    bool value(int depth, const std::string &key) {
        if (at_ >= in_.size()) {
            return false;
        }
        char c = in_[at_];
        if (c == '{') {
            return object(depth);
        }
        if (c == '[') {
            return array(depth);
        }
        if (c == '"') {
            std::string s;
            if (!string(&s)) {
                return false;
            }
            current_ += s;
            return true;
        }
        size_t start = at_;
        // strchr also matches its terminator, so a zero byte ends the word too, and the caller
        // then fails on it.
        while (at_ < in_.size() && strchr(",}]", in_[at_]) == nullptr) {
            at_++;
        }
        std::string word = in_.substr(start, at_ - start);
        if (word.empty()) {
            return false;
        }
        // A label is a text, so the record stays JSON: "T1".
        uint64_t id;
        // Only a bare number directly under this key is replaced: a quoted id has returned above,
        // and array elements come with an empty key.
        if (key == "transaction_id" && read_u64(word, &id)) {
            word = "\"" + labels_->label(id) + "\"";
        }
        current_ += word;
        return true;
    }

    bool string(std::string *out) {
        size_t start = at_++;
        while (at_ < in_.size() && in_[at_] != '"') {
            // A backslash is skipped with the byte after it, so an escaped quote does not end the
            // text. As the last byte it takes the position past the end, hence >= below.
            at_ += in_[at_] == '\\' ? 2 : 1;
        }
        if (at_ >= in_.size()) {
            return false;
        }
        *out = in_.substr(start, ++at_ - start);
        return true;
    }

    void newline(int depth) {
        lines_done_.push_back(current_);
        current_.assign(static_cast<size_t>(depth) * 2, ' ');
    }

    // Members of the record and of its parts get a line each; smaller objects further in stay
    // on one line, as they read best.
    bool object(int depth) {
        at_++;
        if (at_ < in_.size() && in_[at_] == '}') {
            at_++;
            current_ += "{}";
            return true;
        }
        // The record is depth 0 and its parts depth 1. An array counts as a level, so objects in a
        // member array of the record are at depth 2 and stay on one line.
        const bool inline_members = depth >= 2;
        current_ += "{";
        for (bool first = true;; first = false) {
            if (inline_members) {
                current_ += first ? "" : " ";
            } else {
                newline(depth + 1);
            }
            std::string key;
            if (at_ >= in_.size() || in_[at_] != '"' || !string(&key)) {
                return false;
            }
            if (at_ >= in_.size() || in_[at_] != ':') {
                return false;
            }
            at_++;
            current_ += key + ": ";
            // The key still has its quotes, at least two characters, which are cut off for the
            // comparison in value().
            if (!value(depth + 1, key.substr(1, key.size() - 2))) {
                return false;
            }
            if (at_ < in_.size() && in_[at_] == ',') {
                at_++;
                current_ += ",";
                // The next round demands a key, so a comma before the closing brace fails.
                continue;
            }
            if (at_ < in_.size() && in_[at_] == '}') {
                at_++;
                if (!inline_members) {
                    newline(depth);
                }
                current_ += "}";
                return true;
            }
            return false;
        }
    }

    // Arrays of plain values stay on one line.
    bool array(int depth) {
        at_++;
        current_ += "[";
        bool first = true;
        while (at_ < in_.size() && in_[at_] != ']') {
            if (!first) {
                if (in_[at_] != ',') {
                    return false;
                }
                at_++;
                current_ += ", ";
            }
            first = false;
            if (!value(depth + 1, "")) {
                return false;
            }
        }
        if (at_ >= in_.size()) {
            return false;
        }
        at_++;
        current_ += "]";
        return true;
    }

    // A reference, not a copy: the text must outlive the Layout.
    const std::string &in_;
    Transcript *labels_;
    size_t at_ = 0;
    std::string current_;
    std::vector<std::string> lines_done_;
};

} // namespace

std::vector<std::string> pretty_json(const std::string &json, Transcript *labels) {
    std::vector<std::string> lines;
    std::string text = json;
    // A record may come with the line end of the file it was written to.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // {"a":1,"b":{"c":2}} gives six lines: the opening brace, "a" and "b" indented by two blanks,
    // "c" by four, then the two closing braces.
    Layout layout(text, labels);
    if (!layout.run(&lines)) {
        // run() hands over lines only on success, so a failure shows the text as it came, line end
        // included.
        return {escape(json)};
    }
    return lines;
}

} // namespace qorix_scenario
