// The expat reader of the messages as it was (see expat_reference.h).
#include "expat_reference.h"

#include <array>
#include <functional>
#include <unordered_map>

namespace osptk::wire {

namespace {

// Turns the parser's callbacks into a flat tree. parse() sets up the parser, start() resolves
// namespaces and links each element to its parent, text() collects character data, end() drops the
// element's namespace bindings, and finish() makes the results readable. While parsing, texts and
// attribute values are kept as offsets into strings that still grow. They become views only in
// finish(), once nothing moves any more.
constexpr std::string_view kXmlPrefix = "xml";
constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsPrefix = "xmlns";
constexpr std::string_view kXmlnsUri = "http://www.w3.org/2000/xmlns/";

// Looked up without a copy of the name: every element and attribute of every message comes here.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

// The entry of a local name in the standard's names (extension false) or ours.
template <class T, size_t N>
T lookup_local(const Name (&names)[N], bool extension, std::string_view local) {
    using Table = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
    // Built on the first call for each T and N from the array passed then, and reused afterwards,
    // so a given T and N must always come with the same array. The value is the entry's index cast
    // to T, so the enum's order has to follow the array's.
    static const auto tables = [&] {
        std::array<Table, 2> t;
        for (size_t i = 0; i < N; ++i) {
            t[names[i].extension ? 1 : 0].emplace(std::string(names[i].local), static_cast<T>(i));
        }
        return t;
    }();
    const Table &table = tables[extension ? 1 : 0];
    auto it = table.find(local);
    return it != table.end() ? it->second : T::Unknown;
}

// The prefix an attribute declares ("" for the default namespace); false when it declares none.
bool declared_prefix(std::string_view attribute, std::string_view *prefix) {
    if (!attribute.starts_with(kXmlnsPrefix)) {
        return false;
    }
    // "xmlns" declares the default namespace and "xmlns:p" the prefix p, while "xmlnsfoo" is an
    // ordinary attribute.
    attribute.remove_prefix(kXmlnsPrefix.size());
    if (attribute.empty()) {
        *prefix = attribute;
        return true;
    }
    if (attribute.front() != ':') {
        return false;
    }
    *prefix = attribute.substr(1);
    return true;
}

} // namespace

template <class T, size_t N>
T ExpatDocument::lookup(const Name (&names)[N], Space space, std::string_view local) {
    // A name in no namespace is looked up among the standard's names, so an unknown namespace and
    // an unknown local name both end as Unknown.
    return space == Space::Other ? T::Unknown : lookup_local<T>(names, space == Space::Ours, local);
}

bool ExpatDocument::bind(std::string_view prefix, std::string_view uri) {
    if (prefix == kXmlnsPrefix || uri == kXmlnsUri) {
        fail("the prefix xmlns and its namespace are reserved");
        return false;
    }
    // Either both match or neither does: xml bound to another name is refused, and so is another
    // prefix bound to xml's name.
    if ((prefix == kXmlPrefix) != (uri == kXmlUri)) {
        fail("the prefix xml and its namespace are reserved to each other");
        return false;
    }
    // An empty name is allowed for the default namespace only, where it puts unprefixed elements
    // back in no namespace.
    if (!prefix.empty() && uri.empty()) {
        fail("the prefix '" + std::string(prefix) + "' undeclared");
        return false;
    }
    const uint32_t prefix_at = store(prefix);
    const uint32_t uri_at = store(uri);
    // Taken before the push below, the size is the index the new binding will have.
    innermost_[std::string(prefix)].push_back(static_cast<uint32_t>(bindings_.size()));
    bindings_.push_back({prefix_at, static_cast<uint32_t>(prefix.size()), uri_at,
                         static_cast<uint32_t>(uri.size())});
    return true;
}

bool ExpatDocument::resolve(std::string_view qname, bool is_attribute, Space *space,
                            std::string_view *local) {
    const size_t colon = qname.find(':');
    std::string_view prefix;
    *local = qname;
    if (colon != std::string_view::npos) {
        prefix = qname.substr(0, colon);
        *local = qname.substr(colon + 1);
        // Refuses ":a", "a:" and "a:b:c".
        if (prefix.empty() || local->empty() || local->find(':') != std::string_view::npos) {
            fail("the name '" + std::string(qname) + "' is not a qualified name");
            return false;
        }
    } else if (is_attribute) {
        *space = Space::None; // an attribute without a prefix is in no namespace
        return true;
    }
    std::string_view uri;
    bool bound = prefix.empty(); // no default namespace: none
    // end() empties a prefix's list but leaves its entry in the map, so an empty list also means
    // unbound.
    if (const auto it = innermost_.find(std::string(prefix));
        it != innermost_.end() && !it->second.empty()) {
        const Binding &b = bindings_[it->second.back()];
        uri = stored(b.uri_at, b.uri_size);
        bound = true;
    }
    // The prefix xml needs no declaration.
    if (!bound && prefix == kXmlPrefix) {
        uri = kXmlUri;
        bound = true;
    }
    if (!bound) {
        fail("the prefix '" + std::string(prefix) + "' is unbound");
        return false;
    }
    *space = uri.empty() ? Space::None : uri == kExtensionUri ? Space::Ours : Space::Other;
    return true;
}

void ExpatDocument::start(std::string_view name, const char **attributes) {
    if (open_.size() >= kMaxDepth) {
        fail("elements nested deeper than " + std::to_string(kMaxDepth));
        return;
    }
    if (nodes_.size() >= kMaxNodes) {
        fail("more than " + std::to_string(kMaxNodes) + " elements");
        return;
    }
    // Counted before this element's declarations are bound, so that end() removes exactly those.
    const size_t bound_before = bindings_.size();
    // The element's own declarations count for its name and its attributes.
    std::string_view prefix;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        if (declared_prefix(a[0], &prefix) && !bind(prefix, a[1])) {
            return;
        }
    }
    Space space = Space::None;
    std::string_view local;
    if (!resolve(name, false, &space, &local)) {
        return;
    }
    Node n;
    n.tag = lookup<Tag>(kTags, space, local);
    n.attributes_at = static_cast<uint32_t>(attributes_.size());
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        if (declared_prefix(a[0], &prefix)) {
            continue;
        }
        // Resolved even when the attribute turns out to be unknown, so an unbound prefix fails the
        // message in either case.
        if (!resolve(a[0], true, &space, &local)) {
            return;
        }
        const Attr which = lookup<Attr>(kAttrs, space, local);
        if (which == Attr::Unknown) {
            continue;
        }
        // Compares resolved names, so p:x and q:x clash when both prefixes stand for the same
        // namespace, though they are spelled differently. The scan starts at this element's own
        // first attribute.
        for (size_t i = n.attributes_at; i < attributes_.size(); ++i) {
            if (attributes_[i].name == which) {
                fail("the attribute '" + std::string(local) + "' given twice");
                return;
            }
        }
        const std::string_view value(a[1]);
        const uint32_t at = store(value);
        attributes_.push_back({which, at, static_cast<uint32_t>(value.size()), {}});
    }
    n.attribute_count = static_cast<uint32_t>(attributes_.size() - n.attributes_at);
    const int index = static_cast<int>(nodes_.size());
    if (!open_.empty()) {
        // This reference is valid only until the push_back below, which may move the nodes; the
        // links are therefore set first.
        Node &parent = nodes_[static_cast<size_t>(open_.back().node)];
        if (parent.last_child == -1) {
            parent.first_child = index;
        } else {
            nodes_[static_cast<size_t>(parent.last_child)].next = index;
        }
        parent.last_child = index;
    }
    nodes_.push_back(n);
    open_.push_back({index, bound_before});
}

void ExpatDocument::end() {
    if (!open_.empty()) {
        // Bindings go in reverse order of their making, so the one removed is always last in its
        // prefix's list, and an outer binding it hid applies again.
        while (bindings_.size() > open_.back().bindings) {
            const Binding &b = bindings_.back();
            innermost_[std::string(stored(b.prefix_at, b.prefix_size))].pop_back();
            bindings_.pop_back();
        }
        open_.pop_back();
    }
}

void ExpatDocument::text(std::string_view piece) {
    if (open_.empty()) {
        return;
    }
    Node &n = nodes_[static_cast<size_t>(open_.back().node)];
    if (n.spill != 0) {
        spill_[n.spill - 1].append(piece);
        return;
    }
    // With no text so far the start can still move, so an element whose children came first needs
    // no spill.
    if (n.text_size == 0) {
        n.text_at = static_cast<uint32_t>(text_.size());
    } else if (n.text_at + n.text_size != text_.size()) {
        // A child's text came between this element's parts (mixed content, or white space
        // between children): the element's text goes on in a string of its own.
        spill_.emplace_back(text_, n.text_at, n.text_size);
        // For <a>xy<b>z</b>w</a>, a holds 0 to 2 and b's "z" makes text_ 3 long; at "w", 2 differs
        // from 3, so a's text becomes "xyw" in spill_.
        spill_.back().append(piece);
        n.spill = static_cast<uint32_t>(spill_.size());
        return;
    }
    text_.append(piece);
    n.text_size += static_cast<uint32_t>(piece.size());
}

// Must run after the last append, since growth could move the strings and vectors the views point
// into. The views refer to this object's own storage, so those in a copy would still point into
// the original.
void ExpatDocument::finish() {
    for (Attribute &a : attributes_) {
        a.value = stored(a.at, a.size);
    }
    for (Node &n : nodes_) {
        n.text = n.spill != 0 ? std::string_view(spill_[n.spill - 1])
                              : std::string_view(text_).substr(n.text_at, n.text_size);
        n.attributes =
            std::span<const Attribute>(attributes_).subspan(n.attributes_at, n.attribute_count);
    }
}

// Nothing is cleared first, so a document object serves one parse. The tree may be read only after
// true; on false, why says what was wrong.
bool ExpatDocument::parse(std::string_view body, std::string *why) {
    if (body.size() > kMaxMessageBytes) {
        *why = "message larger than " + std::to_string(kMaxMessageBytes) + " bytes";
        return false;
    }
    if (body.empty()) {
        *why = "empty message";
        return false;
    }
    xml::Parser parser(*this, "UTF-8");
    // Lets fail() reach the parser during the callbacks; it is reset afterwards because the parser
    // is local to this call.
    parser_ = &parser;
    nodes_.reserve(64);
    attributes_.reserve(32);
    text_.reserve(body.size()); // a message's texts are never longer than the message
    attribute_text_.reserve(256);
    const bool ok = parser.parse(body, true);
    parser_ = nullptr;
    if (!ok) {
        *why = "line " + std::to_string(parser.line()) + ": " + parser.reason();
        return false;
    }
    finish();
    return true;
}

} // namespace osptk::wire
