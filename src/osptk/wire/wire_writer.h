// Writing an OSP message's XML: elements and attributes named through the tables of
// wire_names.h, texts escaped so that they read back exactly.
#ifndef OSPTK_WIRE_WRITER_H
#define OSPTK_WIRE_WRITER_H

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base64_encode.h"
#include "wire/messages.h"
#include "wire/wire_names.h"

namespace osptk::wire {

// Whether the bytes can stand as XML character data: well-formed UTF-8 without the control
// characters XML 1.0 forbids. Anything else goes as Base64.
bool plain_xml_text(std::string_view text);
using zelkor::base64_encode;
// The time now as a message's Timestamp, in the thread's own buffer.
std::string_view timestamp_now();

struct Attribute {
    Attr name;
    std::string_view value;
};
using Attributes = std::initializer_list<Attribute>;

// A name as the writer puts it, with what stands around it ("<z:UserAgent", " type=\""), spelt
// once from the tables, in a block copied whole: one fixed-size copy rather than its parts.
struct Spelt {
    char text[32];
    unsigned char size;
};

constexpr Spelt spell(std::string_view before, const Name &n, std::string_view after) {
    Spelt s{};
    size_t at = 0;
    auto add = [&](std::string_view part) {
        for (char c : part) {
            if (at == sizeof s.text) {
                throw "a name too long for Spelt"; // at compile time: the tables do not fit
            }
            s.text[at++] = c;
        }
    };
    add(before);
    if (n.extension) {
        add(kExtensionPrefix);
        add(":");
    }
    add(n.local);
    add(after);
    s.size = static_cast<unsigned char>(at);
    return s;
}

template <class Key, size_t N>
constexpr std::array<Spelt, N> spell_all(std::string_view before, std::string_view after) {
    std::array<Spelt, N> all{};
    for (size_t i = 0; i < N; ++i) {
        all[i] = spell(before, name_of(static_cast<Key>(i)), after);
    }
    return all;
}

inline constexpr size_t kTagCount = static_cast<size_t>(Tag::Unknown) + 1;
inline constexpr size_t kAttrCount = static_cast<size_t>(Attr::Unknown) + 1;
inline constexpr auto kOpenTags = spell_all<Tag, kTagCount>("<", "");
inline constexpr auto kCloseTags = spell_all<Tag, kTagCount>("</", ">");
inline constexpr auto kAttrStarts = spell_all<Attr, kAttrCount>(" ", "=\"");

// What a byte asks of a text: nothing, an entity in its place, or the full check of
// plain_xml_text (a control character other than tab, LF and CR, or a byte past ASCII).
inline constexpr unsigned char kEntity = 1;
inline constexpr unsigned char kCheck = 2;
inline constexpr auto kByteNeeds = [] {
    std::array<unsigned char, 256> needs{};
    for (size_t c = 0; c < 256; ++c) {
        needs[c] = c < 0x20 || c >= 0x80 ? kCheck : 0;
    }
    for (unsigned char c : {'&', '<', '>', '"', '\'', '\r', '\n', '\t'}) {
        needs[c] = kEntity;
    }
    return needs;
}();

// What the bytes of a text ask together: a look at each byte, so that the common text, which
// asks nothing, is copied whole.
inline unsigned needs_of(std::string_view text) {
    unsigned needs = 0;
    for (char c : text) {
        needs |= kByteNeeds[static_cast<unsigned char>(c)];
    }
    return needs;
}

// Writes straight into its string, grown ahead of what it writes, and cut to what was written
// by finish().
class Writer {
  public:
    explicit Writer(std::string &out)
        : out_(out), at_(out.data() + out.size()), end_(out.data() + out.size()) {}

    // The root, declaring the extension namespace.
    void open_message(const Ids &ids) {
        put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        put_spelt(kOpenTags[static_cast<size_t>(Tag::Message)]);
        put_attribute(Attr::MessageId, ids.message);
        put(" xmlns:");
        put(kExtensionPrefix);
        put("=\"");
        put(kExtensionUri);
        put("\">");
    }
    void close_message() {
        close(Tag::Message);
        put('\n');
    }
    // The string cut to what was written.
    void finish() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

    void open(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        put('>');
    }
    void close(Tag t) { put_spelt(kCloseTags[static_cast<size_t>(t)]); }
    void empty(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        put("/>");
    }
    // A text element: Base64 when the bytes cannot stand as XML text.
    void text(Tag t, std::string_view value, Attributes attributes = {}) {
        start(t, attributes);
        const unsigned needs = needs_of(value);
        if ((needs & kCheck) != 0 && !plain_xml_text(value)) {
            put_attribute(Attr::Encoding, kBase64);
            put('>');
            put(base64_encode(value));
        } else {
            put('>');
            if ((needs & kEntity) != 0) {
                escape(value);
            } else {
                put(value);
            }
        }
        close(t);
    }
    void bytes(Tag t, std::string_view value) {
        start(t, {{Attr::Encoding, kBase64}});
        put('>');
        put(base64_encode(value));
        close(t);
    }
    // Digits ask for no entity and no check.
    template <class N> void number(Tag t, N value, Attributes attributes = {}) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        (void)ec; // 24 digits hold any 64-bit integer
        start(t, attributes);
        put('>');
        put(std::string_view(digits, static_cast<size_t>(end - digits)));
        close(t);
    }
    // A text given as NULL, where the element must still carry its attributes.
    void absent(Tag t, Attributes attributes) {
        start(t, attributes);
        put_attribute(Attr::Null, kTrue);
        put("/>");
    }

  private:
    void start(Tag t, Attributes attributes) {
        put_spelt(kOpenTags[static_cast<size_t>(t)]);
        for (const Attribute &a : attributes) {
            put_attribute(a.name, a.value);
        }
    }
    // Room for n more bytes at at_.
    char *room(size_t n) {
        if (static_cast<size_t>(end_ - at_) < n) [[unlikely]] {
            grow(n);
        }
        return at_;
    }
    [[gnu::noinline]] void grow(size_t n) {
        const auto written = static_cast<size_t>(at_ - out_.data());
        out_.resize(std::max({out_.capacity(), 2 * out_.size(), written + n}));
        at_ = out_.data() + written;
        end_ = out_.data() + out_.size();
    }
    void put(std::string_view text) {
        memcpy(room(text.size()), text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    void put_spelt(const Spelt &s) {
        memcpy(room(sizeof s.text), s.text, sizeof s.text);
        at_ += s.size;
    }
    void put_attribute(Attr a, std::string_view value) {
        put_spelt(kAttrStarts[static_cast<size_t>(a)]);
        if ((needs_of(value) & kEntity) != 0) {
            escape(value);
        } else {
            put(value);
        }
        put('"');
    }
    // Quotes and white space too, so that the text reads back exactly in an attribute as well
    // as in an element (a parser folds a literal CR or, in attributes, tab and LF).
    void escape(std::string_view text) {
        size_t run = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            std::string_view entity;
            switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            case '\r':
                entity = "&#13;";
                break;
            case '\n':
                entity = "&#10;";
                break;
            case '\t':
                entity = "&#9;";
                break;
            default:
                continue;
            }
            put(text.substr(run, i - run));
            put(entity);
            run = i + 1;
        }
        put(text.substr(run));
    }

    std::string &out_;
    char *at_;  // the end of what is written of out_
    char *end_; // of out_
};

} // namespace osptk::wire

#endif
