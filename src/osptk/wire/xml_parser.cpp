/*
 * Runs expat over a document handed over in pieces and passes its elements and text to a Handler.
 * Each thread has one expat parser that successive Parsers take over, so two must not be in use on
 * a thread at once. Callbacks only record a failure and stop expat; after() turns it into an
 * exception or false once expat has returned.
 */
#include "wire/xml_parser.h"

#include <expat.h>
#include <memory>
#include <new>
#include <random>

namespace osptk::xml {

namespace {

struct ParserFree {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

XML_Parser thread_parser(const char *encoding) {
    thread_local std::unique_ptr<XML_ParserStruct, ParserFree> parser;
    // A reset also drops handlers and user data, so the Parser constructor sets them every time.
    if (!parser || XML_ParserReset(parser.get(), encoding) != XML_TRUE) {
        parser.reset(XML_ParserCreate(encoding));
        if (!parser) {
            throw std::bad_alloc();
        }
    }
    // A salt per thread, drawn once, keeps the salting without a system call per document.
    thread_local const unsigned long salt = [] {
        std::random_device device;
        return (static_cast<unsigned long>(device()) << 32) ^ device();
    }();
    // Must precede the first parse call, since expat takes no salt once parsing has started.
    XML_SetHashSalt(parser.get(), salt);
    return parser.get();
}

} // namespace

Parser::Parser(Handler &handler, const char *encoding)
    : handler_(handler), parser_(thread_parser(encoding)) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetCharacterDataHandler(parser_, on_text);
    XML_SetStartDoctypeDeclHandler(parser_, on_doctype);
}

bool Parser::parse(std::string_view piece, bool last) {
    // XML_Parse takes the length as an int.
    if (piece.size() > static_cast<size_t>(INT32_MAX)) {
        fail("document too large");
        return false;
    }
    return after(XML_Parse(parser_, piece.data(), static_cast<int>(piece.size()),
                           last ? XML_TRUE : XML_FALSE));
}

void *Parser::buffer(size_t size) {
    void *b = XML_GetBuffer(parser_, static_cast<int>(size));
    if (b == nullptr) {
        throw std::bad_alloc();
    }
    return b;
}

// The bytes must already lie in the memory buffer() last returned.
bool Parser::parse_buffer(size_t size, bool last) {
    return after(XML_ParseBuffer(parser_, static_cast<int>(size), last ? XML_TRUE : XML_FALSE));
}

// The order matters: a stop from a callback also reaches here as an expat error, which would
// otherwise hide the recorded cause.
bool Parser::after(int status) {
    if (out_of_memory_) {
        throw std::bad_alloc();
    }
    if (!reason_.empty()) {
        return false;
    }
    if (status != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser_);
        if (code == XML_ERROR_NO_MEMORY) {
            throw std::bad_alloc();
        }
        fail(XML_ErrorString(code));
        return false;
    }
    return true;
}

void Parser::fail(std::string reason) {
    if (!reason_.empty()) {
        return;
    }
    reason_ = std::move(reason);
    // Read now, while expat still stands at the event that failed.
    line_ = XML_GetCurrentLineNumber(parser_);
    XML_StopParser(parser_, XML_FALSE);
}

void Parser::on_start(void *data, const char *name, const char **attributes) {
    auto *p = static_cast<Parser *>(data);
    try {
        p->handler_.start(name, attributes);
    } catch (...) {
        // An exception must not unwind through expat's C frames, so it is noted here and thrown
        // again by after() as bad_alloc.
        p->out_of_memory_ = true;
        XML_StopParser(p->parser_, XML_FALSE);
    }
}

void Parser::on_end(void *data, const char *) {
    auto *p = static_cast<Parser *>(data);
    try {
        p->handler_.end();
    } catch (...) {
        p->out_of_memory_ = true;
        XML_StopParser(p->parser_, XML_FALSE);
    }
}

// Expat may deliver one run of text in several calls.
void Parser::on_text(void *data, const char *text, int length) {
    auto *p = static_cast<Parser *>(data);
    if (length <= 0) {
        return;
    }
    try {
        p->handler_.text(std::string_view(text, static_cast<size_t>(length)));
    } catch (...) {
        p->out_of_memory_ = true;
        XML_StopParser(p->parser_, XML_FALSE);
    }
}

void Parser::on_doctype(void *data, const char *, const char *, const char *, int) {
    // Entities are declared inside a DOCTYPE, so stopping at its start keeps them from being
    // defined.
    static_cast<Parser *>(data)->fail("a DOCTYPE is not allowed");
}

} // namespace osptk::xml
