/*
 * Reads XML through expat into a tree of qorix_xml nodes, from memory or from a file. Both readers
 * feed the same loop in chunks, while the expat callbacks keep a stack of open elements and link
 * each new node under the top one. Nodes and strings belong to the root's document and go when the
 * root is freed. The configuration folder is shared under a mutex, and opening a configuration
 * also checks its root element.
 */
#include "xml_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expat.h>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Deques, because emplace_back leaves earlier elements in place: nodes point at one another and
// into these strings, and a vector that grew would move short strings with their characters.
struct Storage {
    std::deque<qorix_xml> nodes;
    std::deque<std::string> texts;
    std::deque<std::vector<const char *>> attrs;
    std::string path; // the file it was read from; empty for a text
};

// The root is the first member, so the document can be found again from the root alone.
struct Document {
    qorix_xml root;
    Storage *storage;
};
// The casts from a root back to its Document rely on this: a standard-layout struct shares its
// address with its first member.
static_assert(std::is_standard_layout_v<Document>);

// An element still open. Its last child, overall and per name, is remembered so that linking a
// sibling needs no walk along the chain.
struct Frame {
    qorix_xml *node;
    qorix_xml *last_child;
    std::unordered_map<std::string, qorix_xml *> last_by_name;
    std::string text;
};

struct Parser {
    XML_Parser expat = nullptr;
    Document *doc = nullptr;
    std::vector<Frame> stack;
    std::string error;
};

const char *keep(Storage *s, const char *text, size_t len) {
    s->texts.emplace_back(text, len);
    return s->texts.back().c_str();
}

// Children are linked two ways: ordered joins them all in document order, next joins those of one
// name. For children a, b, a, ordered runs a, b, a, and next leads from the first a to the second.
void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto *p = static_cast<Parser *>(data);
    try {
        Storage *s = p->doc->storage;
        qorix_xml *node;
        if (p->stack.empty()) {
            node = &p->doc->root;
        } else {
            s->nodes.emplace_back();
            node = &s->nodes.back();
        }
        *node = qorix_xml{};
        node->name = keep(s, name, strlen(name));
        node->line = static_cast<int>(XML_GetCurrentLineNumber(p->expat));
        auto &list = s->attrs.emplace_back();
        for (const XML_Char **a = attrs; *a != nullptr; a++) {
            list.push_back(keep(s, *a, strlen(*a)));
        }
        // The NULL ends the name, value, name, value list for the readers below, and goes in
        // before data() is taken since growth can move the array.
        list.push_back(nullptr);
        node->attr = list.data();
        if (!p->stack.empty()) {
            Frame &parent = p->stack.back();
            node->parent = parent.node;
            if (parent.last_child == nullptr) {
                parent.node->child = node;
            } else {
                parent.last_child->ordered = node;
            }
            parent.last_child = node;
            auto [it, fresh] = parent.last_by_name.try_emplace(node->name, node);
            if (!fresh) {
                it->second->next = node;
                it->second = node;
            }
        }
        // Last, since growing the stack can invalidate the parent reference.
        p->stack.push_back(Frame{node, nullptr, {}, {}});
    } catch (...) {
        p->error = "out of memory";
        // An exception must not pass through expat's C code, so the parse is stopped for good and
        // XML_Parse reports failure to parse().
        XML_StopParser(p->expat, XML_FALSE);
    }
}

void XMLCALL on_end(void *data, const XML_Char *) {
    auto *p = static_cast<Parser *>(data);
    try {
        Frame &f = p->stack.back();
        // Text on either side of a child element is joined into one string; an element without
        // text gets an empty string, not NULL.
        f.node->txt = keep(p->doc->storage, f.text.data(), f.text.size());
        p->stack.pop_back();
    } catch (...) {
        p->error = "out of memory";
        XML_StopParser(p->expat, XML_FALSE);
    }
}

void XMLCALL on_text(void *data, const XML_Char *text, int len) {
    auto *p = static_cast<Parser *>(data);
    try {
        p->stack.back().text.append(text, static_cast<size_t>(len));
    } catch (...) {
        p->error = "out of memory";
        XML_StopParser(p->expat, XML_FALSE);
    }
}

void free_document(Document *doc) {
    if (doc != nullptr) {
        delete doc->storage;
        delete doc;
    }
}

// Feeds `read` chunks to expat; returns the document or NULL with *error set.
template <typename Read>
qorix_xml_t parse(const char *name, Read read, std::string *error) noexcept {
    Parser p;
    try {
        p.doc = new Document{qorix_xml{}, new Storage};
    } catch (...) {
        *error = std::string(name) + ": out of memory";
        return nullptr;
    }
    p.expat = XML_ParserCreate(nullptr);
    if (p.expat == nullptr) {
        free_document(p.doc);
        *error = std::string(name) + ": out of memory";
        return nullptr;
    }
    XML_SetUserData(p.expat, &p);
    XML_SetElementHandler(p.expat, on_start, on_end);
    XML_SetCharacterDataHandler(p.expat, on_text);
    bool ok = true;
    char chunk[8192];
    for (;;) {
        size_t n = 0;
        bool last = false;
        if (!read(chunk, sizeof(chunk), &n, &last, &p.error)) {
            ok = false;
            break;
        }
        // The last flag makes expat reject a document that ends with elements still open.
        if (XML_Parse(p.expat, chunk, static_cast<int>(n), last) != XML_STATUS_OK) {
            // A reason set by a callback wins over expat's own, which would only say that parsing
            // was aborted.
            if (p.error.empty()) {
                p.error = XML_ErrorString(XML_GetErrorCode(p.expat));
            }
            ok = false;
            break;
        }
        if (last) {
            break;
        }
    }
    // Read before the parser is freed, as the line is part of the message.
    unsigned long line = XML_GetCurrentLineNumber(p.expat);
    XML_ParserFree(p.expat);
    if (!ok) {
        try {
            *error = std::string(name) + ":" + std::to_string(line) + ": " + p.error;
        } catch (...) {
        }
        free_document(p.doc);
        return nullptr;
    }
    return &p.doc->root;
}

std::mutex g_conf_mutex;
std::string g_conf_dir = "conf";

} // namespace

void qorix_xml_set_conf_dir(const char *dir) noexcept {
    try {
        std::lock_guard<std::mutex> lock(g_conf_mutex);
        // The environment is changed under the same lock, so that two callers cannot leave it and
        // g_conf_dir naming different folders.
        g_conf_dir = dir != nullptr ? dir : "conf";
        // Libraries the host loads (the OSP toolkit's route tables) find their files beside the
        // configuration through the environment.
        setenv("QORIX_CONF_DIR", g_conf_dir.c_str(), 1);
    } catch (...) {
    }
}

std::string qorix_xml_get_conf_dir() {
    std::lock_guard<std::mutex> lock(g_conf_mutex);
    return g_conf_dir;
}

qorix_xml_t qorix_xml_parse_text(const char *text, qorix_size_t len, const char *name,
                                 std::string *error) noexcept {
    // Bytes handed over so far: a text of 10,000 goes as 8,192 and then 1,808, the second marked
    // last. An empty text is one empty last chunk, which expat refuses.
    size_t at = 0;
    return parse(
        name,
        [&](char *chunk, size_t size, size_t *n, bool *last, std::string *) {
            *n = std::min(size, len - at);
            memcpy(chunk, text + at, *n);
            at += *n;
            *last = at == len;
            return true;
        },
        error);
}

qorix_xml_t qorix_xml_parse_file(const char *path, std::string *error) noexcept {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        try {
            *error = std::string(path) + ": " + strerror(errno);
        } catch (...) {
        }
        return nullptr;
    }
    // A file of exactly 8,192 bytes sets no end-of-file flag on the first read; the next read
    // returns 0 bytes, sets it and ends the loop.
    qorix_xml_t root = parse(
        path,
        [&](char *chunk, size_t size, size_t *n, bool *last, std::string *why) {
            *n = fread(chunk, 1, size, f);
            if (ferror(f)) {
                *why = strerror(errno);
                return false;
            }
            *last = feof(f) != 0;
            return true;
        },
        error);
    fclose(f);
    if (root != nullptr) {
        try {
            reinterpret_cast<Document *>(root)->storage->path = path;
        } catch (...) {
            qorix_xml_free(root);
            *error = std::string(path) + ": out of memory";
            return nullptr;
        }
    }
    return root;
}

extern "C" {

qorix_xml_t qorix_xml_open_cfg(const char *file_path, qorix_xml_t *node, qorix_event_t *) noexcept {
    if (node != nullptr) {
        *node = nullptr;
    }
    if (file_path == nullptr || *file_path == '\0') {
        return nullptr;
    }
    std::string path, error;
    try {
        path = qorix_xml_get_conf_dir() + "/" + file_path;
    } catch (...) {
        return nullptr;
    }
    qorix_xml_t root = qorix_xml_parse_file(path.c_str(), &error);
    if (root == nullptr) {
        qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_ERROR, "%s: %s\n", "qorix_xml_open_cfg",
                         error.c_str());
        return nullptr;
    }
    // A missing name attribute reads as an empty string, so it fails the comparison like a wrong
    // one.
    if (strcmp(root->name, "configuration") != 0 ||
        strcmp(qorix_xml_attr_soft(root, "name"), file_path) != 0) {
        qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_ERROR,
                         "%s: %s:%d: root element is <%s name=\"%s\">, expected <configuration "
                         "name=\"%s\">\n",
                         "qorix_xml_open_cfg", path.c_str(), root->line, root->name,
                         qorix_xml_attr_soft(root, "name"), file_path);
        // Only after the log line, which still reads the root's strings.
        qorix_xml_free(root);
        return nullptr;
    }
    if (node != nullptr) {
        *node = root;
    }
    return root;
}

qorix_xml_t qorix_xml_child(qorix_xml_t xml, const char *name) noexcept {
    if (xml == nullptr || name == nullptr) {
        return nullptr;
    }
    for (qorix_xml_t c = xml->child; c != nullptr; c = c->ordered) {
        if (strcmp(c->name, name) == 0) {
            return c;
        }
    }
    return nullptr;
}

const char *qorix_xml_attr_soft(qorix_xml_t xml, const char *attr) noexcept {
    if (xml == nullptr || attr == nullptr || xml->attr == nullptr) {
        return "";
    }
    for (const char **a = xml->attr; a[0] != nullptr; a += 2) {
        if (strcmp(a[0], attr) == 0) {
            return a[1];
        }
    }
    return "";
}

// index counts attributes, not array slots: in the list a, 1, b, 2, NULL, index 1 gives b. Past
// the end the result is NULL, so a caller can count up until then.
const char *qorix_xml_attr_name(qorix_xml_t xml, int index) noexcept {
    if (xml == nullptr || xml->attr == nullptr || index < 0) {
        return nullptr;
    }
    for (const char **a = xml->attr; a[0] != nullptr; a += 2, index--) {
        if (index == 0) {
            return a[0];
        }
    }
    return nullptr;
}

const char *qorix_xml_file_path(qorix_xml_t xml) noexcept {
    if (xml == nullptr) {
        return "";
    }
    // Only the root sits inside a Document, so the cast holds only from there.
    while (xml->parent != nullptr) {
        xml = xml->parent;
    }
    return reinterpret_cast<Document *>(xml)->storage->path.c_str();
}

// An element below the root is left alone, since its storage belongs to the whole document.
// Freeing the root ends every name, text and attribute pointer taken from the tree.
void qorix_xml_free(qorix_xml_t xml) noexcept {
    if (xml == nullptr || xml->parent != nullptr) {
        return;
    }
    free_document(reinterpret_cast<Document *>(xml));
}

} // extern "C"
