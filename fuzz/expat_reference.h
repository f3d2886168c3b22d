// The message reader as it was on expat, kept as the reference the differential fuzz target
// holds the toolkit's reader to: both must take and refuse the same documents, and read the
// same tree from what they take.
#ifndef ZELKOR_FUZZ_EXPAT_REFERENCE_H
#define ZELKOR_FUZZ_EXPAT_REFERENCE_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wire/wire.h"
#include "wire/wire_names.h"
#include "wire/xml_parser.h"

namespace osptk::wire {

class ExpatDocument final : public xml::Handler {
  public:
    struct Attribute {
        Attr name;
        uint32_t at = 0; // in attribute_text_, while parsing
        uint32_t size = 0;
        std::string_view value; // once parsed
    };
    struct Node {
        Tag tag;
        int first_child = -1;
        int last_child = -1;
        int next = -1;
        std::string_view text;                 // once parsed
        std::span<const Attribute> attributes; // once parsed
        // While parsing: the text in text_, or in spill_ once a child's came between its parts.
        uint32_t text_at = 0;
        uint32_t text_size = 0;
        uint32_t spill = 0; // 1 + its index in spill_; 0: none
        uint32_t attributes_at = 0;
        uint32_t attribute_count = 0;
    };

    static constexpr unsigned kMaxDepth = 16;
    static constexpr size_t kMaxNodes = 20000;

    bool parse(std::string_view body, std::string *why);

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
    // A prefix bound by an open element, both texts in attribute_text_.
    struct Binding {
        uint32_t prefix_at, prefix_size, uri_at, uri_size;
    };
    struct Open {
        int node;
        size_t bindings; // how many were bound before it
    };
    enum class Space { None, Ours, Other };
    // The entry of a resolved name: none in a namespace that is neither the standard's nor ours.
    template <class T, size_t N>
    static T lookup(const Name (&names)[N], Space space, std::string_view local);

    void start(std::string_view name, const char **attributes) override;
    void end() override;
    void text(std::string_view piece) override;
    bool bind(std::string_view prefix, std::string_view uri);
    // The namespace of a qualified name and its local part; false when its prefix is unbound.
    bool resolve(std::string_view qname, bool is_attribute, Space *space, std::string_view *local);
    std::string_view stored(uint32_t at, uint32_t size) const {
        return std::string_view(attribute_text_).substr(at, size);
    }
    uint32_t store(std::string_view text) {
        const auto at = static_cast<uint32_t>(attribute_text_.size());
        attribute_text_.append(text);
        return at;
    }
    void finish();

    void fail(std::string reason) { parser_->fail(std::move(reason)); }

    xml::Parser *parser_ = nullptr;
    std::vector<Node> nodes_;
    std::vector<Attribute> attributes_;
    std::vector<Open> open_;
    std::vector<Binding> bindings_;
    // Of each prefix, its bindings in bindings_, innermost last: a name looks up its prefix
    // without going through every binding (so that large inputs cost the reference no more
    // than the reader it is held against).
    std::unordered_map<std::string, std::vector<uint32_t>> innermost_;
    std::string text_;           // the elements' texts
    std::string attribute_text_; // the attributes' values, prefixes and namespace names
    std::vector<std::string> spill_;
};

} // namespace osptk::wire

#endif
