// Reading an OSP message's XML: the elements of one message in document order, their names
// resolved to the tables of wire_names.h, and the field readers the codecs use on them.
#ifndef OSPTK_WIRE_READER_H
#define OSPTK_WIRE_READER_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/guard.h"
#include "wire/messages.h"
#include "wire/wire.h"
#include "wire/wire_names.h"

namespace osptk::wire {

class Document {
  public:
    struct Attribute {
        Attr name;
        std::string_view value;
    };
    struct Node {
        Tag tag;
        int first_child = -1;
        int last_child = -1;
        int next = -1;
        std::string_view text;                 // once parsed
        std::span<const Attribute> attributes; // once parsed
        // While parsing.
        uint32_t attributes_at = 0;
        uint32_t attribute_count = 0;
        uint32_t spill = 0; // 1 + the index in spill_ of its text; 0: none
        bool has_text = false;
    };

    static constexpr unsigned kMaxDepth = 16;
    static constexpr size_t kMaxNodes = 20000;

    bool parse(std::string_view body, std::string *why);
    // The bytes its buffers hold, read or not.
    size_t held() const { return body_.capacity() + decoded_.capacity(); }

    const Node &root() const { return nodes_.front(); }
    const Node &node(int i) const { return nodes_[static_cast<size_t>(i)]; }

    // The first child with that tag, or null.
    const Node *child(const Node &n, Tag t) const {
        for (int c = n.first_child; c != -1; c = node(c).next) {
            if (node(c).tag == t) {
                return &node(c);
            }
        }
        return nullptr;
    }
    template <class Each> void children(const Node &n, Tag t, Each &&each) const {
        for (int c = n.first_child; c != -1; c = node(c).next) {
            if (node(c).tag == t) {
                each(node(c));
            }
        }
    }
    static const std::string_view *attribute(const Node &n, Attr a) {
        for (const Attribute &at : n.attributes) {
            if (at.name == a) {
                return &at.value;
            }
        }
        return nullptr;
    }

  private:
    friend struct TreeWalk;

    // Every text and value the nodes hold lives in these two: the body (parsed in place) and
    // what was decoded of it.
    std::string body_;
    std::string decoded_;
    std::vector<std::string> spill_; // the texts of elements that a child split
    std::vector<Node> nodes_;
    std::vector<Attribute> attributes_;
};

using Node = Document::Node;

// A reader of one message's fields: the first failure is the one kept, and a codec reads
// straight through and checks once at the end.
class Fields {
  public:
    Fields(const Document &doc, std::string *why) : doc_(doc), why_(why) {}

    bool ok() const { return ok_; }
    bool fail(const std::string &reason) {
        if (ok_) {
            ok_ = false;
            *why_ = reason;
        }
        return false;
    }
    const Document &doc() const { return doc_; }

    // The text of an element, Base64 decoded when marked; nullopt for one marked as not given.
    std::optional<std::string> text(const Node &n) {
        if (const std::string_view *null = Document::attribute(n, Attr::Null);
            null != nullptr && *null == kTrue) {
            return std::nullopt;
        }
        const std::string_view *encoding = Document::attribute(n, Attr::Encoding);
        if (encoding == nullptr) {
            return std::string(n.text);
        }
        std::string bytes;
        if (*encoding != kBase64 || !decode_base64(n.text, &bytes)) {
            fail("bad " + std::string(kBase64) + " text in <" + std::string(name_of(n.tag).local) +
                 ">");
            return std::string();
        }
        return bytes;
    }
    // The same text as a view: the element's own when it carries no attribute (most do not),
    // else what text() reads, kept in *scratch.
    std::optional<std::string_view> text_view(const Node &n, std::string *scratch) {
        if (n.attributes.empty()) {
            return n.text;
        }
        std::optional<std::string> t = text(n);
        if (!t) {
            return std::nullopt;
        }
        *scratch = std::move(*t);
        return std::string_view(*scratch);
    }
    Text optional_text(const Node &parent, Tag t) {
        const Node *n = doc_.child(parent, t);
        return n != nullptr ? text(*n) : std::nullopt;
    }
    std::string plain_text(const Node &parent, Tag t) {
        return optional_text(parent, t).value_or(std::string());
    }

    template <class N> bool number(const Node &n, N *out) {
        std::string scratch;
        const std::optional<std::string_view> t = text_view(n, &scratch);
        if (!t || !parse_number(*t, out)) {
            return fail("bad number '" + std::string(t.value_or(std::string_view())) + "' in <" +
                        std::string(name_of(n.tag).local) + ">");
        }
        return true;
    }
    // The number of the first child with that tag; false when there is none.
    template <class N> bool child_number(const Node &parent, Tag t, N *out) {
        const Node *n = doc_.child(parent, t);
        return n != nullptr && number(*n, out);
    }
    template <class N> std::optional<N> optional_number(const Node &parent, Tag t) {
        N value{};
        if (child_number(parent, t, &value)) {
            return value;
        }
        return std::nullopt;
    }
    bool word(Words words, std::string_view text, const char *what, int *out) {
        if (!value_of(words, text, out)) {
            return fail("bad " + std::string(what) + " '" + std::string(text) + "'");
        }
        return true;
    }
    bool word(Words words, const Node &n, int *out) {
        std::string scratch;
        const std::optional<std::string_view> t = text_view(n, &scratch);
        return word(words, t.value_or(std::string_view()), name_of(n.tag).local.data(), out);
    }
    // The word of an attribute; false when it is absent.
    bool attribute_word(Words words, const Node &n, Attr a, int *out) {
        const std::string_view *value = Document::attribute(n, a);
        if (value == nullptr) {
            return fail("<" + std::string(name_of(n.tag).local) + "> without '" +
                        std::string(name_of(a).local) + "'");
        }
        return word(words, *value, name_of(a).local.data(), out);
    }
    // A slot that picks an array entry: a word or number below count.
    bool slot(Words words, const Node &n, Attr a, size_t count, size_t *out) {
        int value = 0;
        if (!attribute_word(words, n, a, &value)) {
            return false;
        }
        if (value < 0 || static_cast<size_t>(value) >= count) {
            return fail("'" + std::string(name_of(a).local) + "' out of range on <" +
                        std::string(name_of(n.tag).local) + ">");
        }
        *out = static_cast<size_t>(value);
        return true;
    }

    // A word's value as the enumeration it stands for.
    template <class E> bool enumeration(int value, const char *what, E *out) {
        if constexpr (!HoldsAnyInt<E>::value) {
            if (value < EnumRange<E>::low || value > EnumRange<E>::high) {
                return fail(std::string(what) + " " + std::to_string(value) + " out of range");
            }
        }
        *out = enum_of<E>(value);
        return true;
    }

  private:
    const Document &doc_;
    std::string *why_;
    bool ok_ = true;
};

inline const std::string_view *type_of(const Node &n) {
    return Document::attribute(n, Attr::Type);
}
inline bool is_type(const Node &n, std::string_view type) {
    const std::string_view *t = type_of(n);
    return t != nullptr && *t == type;
}

} // namespace osptk::wire

#endif
