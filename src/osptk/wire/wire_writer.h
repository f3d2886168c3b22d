// Writing an OSP message's XML: elements and attributes named through the tables of
// wire_names.h, texts escaped so that they read back exactly.
#ifndef OSPTK_WIRE_WRITER_H
#define OSPTK_WIRE_WRITER_H

#include <algorithm>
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

// Writes straight into its string, grown ahead of what it writes, and cut to what was written
// by finish().
class Writer {
  public:
    explicit Writer(std::string &out) : out_(out), at_(out.size()) {}

    // The root, declaring the extension namespace.
    void open_message(const Ids &ids) {
        put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<");
        put_name(name_of(Tag::Message));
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
    void finish() { out_.resize(at_); }

    void open(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        put('>');
    }
    void close(Tag t) {
        put("</");
        put_name(name_of(t));
        put('>');
    }
    void empty(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        put("/>");
    }
    // A text element: Base64 when the bytes cannot stand as XML text.
    void text(Tag t, std::string_view value, Attributes attributes = {}) {
        start(t, attributes);
        if (plain_xml_text(value)) {
            put('>');
            escape(value);
        } else {
            put_attribute(Attr::Encoding, kBase64);
            put('>');
            put(base64_encode(value));
        }
        close(t);
    }
    void bytes(Tag t, std::string_view value) {
        start(t, {{Attr::Encoding, kBase64}});
        put('>');
        put(base64_encode(value));
        close(t);
    }
    template <class N> void number(Tag t, N value, Attributes attributes = {}) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        (void)ec; // 24 digits hold any 64-bit integer
        text(t, std::string_view(digits, static_cast<size_t>(end - digits)), attributes);
    }
    // A text given as NULL, where the element must still carry its attributes.
    void absent(Tag t, Attributes attributes) {
        start(t, attributes);
        put_attribute(Attr::Null, kTrue);
        put("/>");
    }

  private:
    void start(Tag t, Attributes attributes) {
        put('<');
        put_name(name_of(t));
        for (const Attribute &a : attributes) {
            put_attribute(a.name, a.value);
        }
    }
    // Room for n more bytes at at_.
    char *room(size_t n) {
        if (out_.size() - at_ < n) [[unlikely]] {
            grow(n);
        }
        return out_.data() + at_;
    }
    [[gnu::noinline]] void grow(size_t n) {
        out_.resize(std::max({out_.capacity(), 2 * out_.size(), at_ + n}));
    }
    void put(std::string_view text) {
        memcpy(room(text.size()), text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    void put_name(const Name &n) {
        char *p = room(kExtensionPrefix.size() + 1 + n.local.size());
        if (n.extension) {
            memcpy(p, kExtensionPrefix.data(), kExtensionPrefix.size());
            p[kExtensionPrefix.size()] = ':';
            at_ += kExtensionPrefix.size() + 1;
            p += kExtensionPrefix.size() + 1;
        }
        memcpy(p, n.local.data(), n.local.size());
        at_ += n.local.size();
    }
    void put_attribute(Attr a, std::string_view value) {
        put(' ');
        put_name(name_of(a));
        put("=\"");
        escape(value);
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
    size_t at_; // what is written of out_
};

} // namespace osptk::wire

#endif
