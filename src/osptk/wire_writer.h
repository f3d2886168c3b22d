// Writing an OSP message's XML: elements and attributes named through the tables of
// wire_names.h, texts escaped so that they read back exactly.
#ifndef OSPTK_WIRE_WRITER_H
#define OSPTK_WIRE_WRITER_H

#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>

#include "messages.h"
#include "wire_names.h"

namespace osptk::wire {

// Whether the bytes can stand as XML character data: well-formed UTF-8 without the control
// characters XML 1.0 forbids. Anything else goes as Base64.
bool plain_xml_text(std::string_view text);
std::string base64_encode(std::string_view bytes);
// The time now as a message's Timestamp.
std::string timestamp_now();

struct Attribute {
    Attr name;
    std::string_view value;
};
using Attributes = std::initializer_list<Attribute>;

class Writer {
  public:
    explicit Writer(std::string &out) : out_(out) {}

    // The root, declaring the extension namespace.
    void open_message(const Ids &ids) {
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out_ += '<';
        put_name(name_of(Tag::Message));
        put_attribute(Attr::MessageId, ids.message);
        out_ += " xmlns:";
        out_ += kExtensionPrefix;
        out_ += "=\"";
        out_ += kExtensionUri;
        out_ += "\">";
    }
    void close_message() {
        close(Tag::Message);
        out_ += '\n';
    }

    void open(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        out_ += '>';
    }
    void close(Tag t) {
        out_ += "</";
        put_name(name_of(t));
        out_ += '>';
    }
    void empty(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        out_ += "/>";
    }
    // A text element: Base64 when the bytes cannot stand as XML text.
    void text(Tag t, std::string_view value, Attributes attributes = {}) {
        start(t, attributes);
        if (plain_xml_text(value)) {
            out_ += '>';
            escape(value);
        } else {
            put_attribute(Attr::Encoding, kBase64);
            out_ += '>';
            out_ += base64_encode(value);
        }
        close(t);
    }
    void bytes(Tag t, std::string_view value) {
        start(t, {{Attr::Encoding, kBase64}});
        out_ += '>';
        out_ += base64_encode(value);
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
        out_ += "/>";
    }

  private:
    void start(Tag t, Attributes attributes) {
        out_ += '<';
        put_name(name_of(t));
        for (const Attribute &a : attributes) {
            put_attribute(a.name, a.value);
        }
    }
    void put_name(const Name &n) {
        if (n.extension) {
            out_ += kExtensionPrefix;
            out_ += ':';
        }
        out_ += n.local;
    }
    void put_attribute(Attr a, std::string_view value) {
        out_ += ' ';
        put_name(name_of(a));
        out_ += "=\"";
        escape(value);
        out_ += '"';
    }
    // Quotes and white space too, so that the text reads back exactly in an attribute as well
    // as in an element (a parser folds a literal CR or, in attributes, tab and LF).
    void escape(std::string_view text) {
        size_t run = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const char *entity = nullptr;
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
            out_.append(text, run, i - run);
            out_ += entity;
            run = i + 1;
        }
        out_.append(text, run, std::string_view::npos);
    }

    std::string &out_;
};

} // namespace osptk::wire

#endif
