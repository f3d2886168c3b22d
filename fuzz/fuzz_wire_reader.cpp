// The message reader against the expat reader it replaced (expat_reference.h), from any bytes:
// both take the same documents and refuse the same, and of what they take they read the same
// elements, texts and attributes; any difference there aborts. Of a document with several
// faults the two may name different ones first (pugixml reads a whole tree before the checks
// run): set ZELKOR_FUZZ_SAME_WORDS to abort on those too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expat_reference.h"
#include "wire/wire_reader.h"

namespace {

using osptk::wire::Document;
using osptk::wire::ExpatDocument;

// The words of a refusal without its line: pugixml and expat may place a fault a line apart.
std::string_view words(const std::string &why) {
    const size_t colon = why.find(": ");
    return why.rfind("line ", 0) == 0 && colon != std::string::npos
               ? std::string_view(why).substr(colon + 2)
               : std::string_view(why);
}

[[noreturn]] void differ(const char *what, const std::string &a, const std::string &b) {
    fprintf(stderr, "readers differ (%s): '%s' against expat's '%s'\n", what, a.c_str(), b.c_str());
    abort();
}

void same(const Document &d, const Document::Node &n, const ExpatDocument &e,
          const ExpatDocument::Node &m) {
    if (n.tag != m.tag || n.text != m.text || n.attributes.size() != m.attributes.size()) {
        differ("an element", std::string(n.text), std::string(m.text));
    }
    for (size_t i = 0; i < n.attributes.size(); ++i) {
        if (n.attributes[i].name != m.attributes[i].name ||
            n.attributes[i].value != m.attributes[i].value) {
            differ("an attribute", std::string(n.attributes[i].value),
                   std::string(m.attributes[i].value));
        }
    }
    int c = n.first_child;
    int k = m.first_child;
    for (; c != -1 && k != -1; c = d.node(c).next, k = e.node(k).next) {
        same(d, d.node(c), e, e.node(k));
    }
    if (c != -1 || k != -1) {
        differ("the children", "", "");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    Document doc;
    ExpatDocument reference;
    std::string why;
    std::string expat_why;
    const bool ok = doc.parse(body, &why);
    const bool expat_ok = reference.parse(body, &expat_why);
    // The one refusal of its own: a name beyond ASCII, which expat takes when its letters are.
    if (!ok && expat_ok && words(why) == "a name that is not ASCII") {
        return 0;
    }
    if (ok != expat_ok) {
        differ("taken or refused", ok ? "taken" : why, expat_ok ? "taken" : expat_why);
    }
    if (!ok) {
        static const bool same_words = getenv("ZELKOR_FUZZ_SAME_WORDS") != nullptr;
        if (same_words && words(why) != words(expat_why)) {
            differ("the refusal", why, expat_why);
        }
        return 0;
    }
    same(doc, doc.root(), reference, reference.root());
    return 0;
}
