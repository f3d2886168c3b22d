// The one expat adapter of the toolkit: messages and route tables are both read through it.
#ifndef OSPTK_XML_PARSER_H
#define OSPTK_XML_PARSER_H

#include <cstddef>
#include <string>
#include <string_view>

typedef struct XML_ParserStruct *XML_Parser;

namespace osptk::xml {

// What a reader does with a document's events; any of them may call Parser::fail.
class Handler {
  public:
    // attributes: name and value in turn, ended by a null.
    virtual void start(std::string_view name, const char **attributes) = 0;
    virtual void end() = 0;
    virtual void text(std::string_view piece) = 0;

  protected:
    ~Handler() = default;
};

// Expat as every reader here wants it: the thread's parser reset for each document rather than
// made anew, hash tables salted against crafted names, no DOCTYPE (so no entity can be declared,
// let alone expanded), and the first failure kept with its line. What a handler throws (in
// practice std::bad_alloc) is carried across expat's C frames and thrown again by parse.
class Parser {
  public:
    // encoding: what the document is read as, whatever it declares; null takes its own.
    Parser(Handler &handler, const char *encoding);
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // One piece of the document; last ends it. False when it is refused: reason() and line().
    bool parse(std::string_view piece, bool last);
    // A buffer of expat's own to read the next piece into, then parse_buffer with its size.
    void *buffer(size_t size);
    bool parse_buffer(size_t size, bool last);

    // Stops the parse; only the first reason is kept, with the line it was found on.
    void fail(std::string reason);
    const std::string &reason() const { return reason_; }
    unsigned long line() const { return line_; }

  private:
    bool after(int status);

    static void on_start(void *data, const char *name, const char **attributes);
    static void on_end(void *data, const char *name);
    static void on_text(void *data, const char *text, int length);
    static void on_doctype(void *data, const char *, const char *, const char *, int);

    Handler &handler_;
    XML_Parser parser_;
    std::string reason_;
    unsigned long line_ = 0;
    bool out_of_memory_ = false;
};

} // namespace osptk::xml

#endif
