/*
 * Turns one connection's bytes into requests with a state machine that can stop wherever the input
 * ends and go on when more arrives. The owner appends what it received and calls read(), which
 * moves phase_ from Idle through Header and Body to Done. After Headers the owner reads again;
 * Complete calls for take() and Refused for drop(), and either brings the reader back to Idle. The
 * parsing steps share in_ and pos_, the mark between used and unread bytes, so a step that runs
 * out of input must leave pos_ and chunk_ where the next call can resume.
 */
#include "http_request.h"

#include <algorithm>

#include "parse_int.h"

namespace ospd::http {

namespace {

constexpr size_t kMaxHeaders = 100;
// Tested only while the line's CRLF has not arrived, to bound what an unfinished chunk size line
// can pile up in in_.
constexpr size_t kMaxChunkLine = 1024;

// The ranges are spelled out so that no locale matters. A string_view made from the literal leaves
// out its terminating NUL, so a NUL byte is not a token character.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The result points into the caller's storage and lives no longer than it. A stray CR or LF is not
// trimmed.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Whether a comma-separated header value holds this token (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        // Only the list's item is lowered, so the token must be passed in lower case. For the last
        // item comma is npos, and substr takes all that is left.
        if (lower(trim_blanks(value.substr(0, comma))) == token) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

// What a string holds of the heap: nothing while its text fits in the string itself.
size_t heap_bytes(const std::string &s) {
    // An empty string's capacity is the room inside the object itself; anything above it was
    // allocated, with one byte more for the terminating NUL.
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

} // namespace

// Once take() has moved the body out, only in_ counts here; the server adds the taken body's
// capacity itself.
size_t RequestReader::held() const {
    return heap_bytes(in_) + heap_bytes(req_.body);
}

RequestReader::Step RequestReader::refuse(int status, std::string why, bool keep_alive) {
    refusal_ = {status, std::move(why), keep_alive};
    // Done stops the parsing, but read() would now answer Complete, so the caller must drop()
    // before it reads again.
    phase_ = Phase::Done;
    return Step::Refused;
}

void RequestReader::drop(bool keep) {
    req_ = Request();
    if (keep) {
        // Keeping is right only when no body follows the refused headers: pos_ is then just past
        // them, at the first byte of the next request.
        in_.erase(0, pos_);
    } else {
        // Unread bytes of this request would be taken for the next one.
        std::string().swap(in_);
    }
    pos_ = 0;
    phase_ = Phase::Idle;
}

// Call it only after Complete. With 150 bytes in in_ and pos_ at 100, the last 50 stay as the
// start of the next request.
Request RequestReader::take() {
    in_.erase(0, pos_);
    pos_ = 0;
    Request r = std::move(req_);
    // A moved-from request has unspecified contents; a fresh one keeps its remains out of
    // request() and held().
    req_ = Request();
    phase_ = Phase::Idle;
    return r;
}

void RequestReader::trim() {
    if (in_.empty() && in_.capacity() > (size_t{64} << 10)) {
        // clear() and erase() keep the capacity, so swapping with an empty string is what returns
        // the memory.
        std::string().swap(in_);
    }
}

RequestReader::Step RequestReader::read() {
    for (;;) {
        switch (phase_) {
        case Phase::Idle: {
            // Empty lines before a request are allowed (RFC 9112, 2.2).
            while (pos_ < in_.size() && (in_[pos_] == '\r' || in_[pos_] == '\n')) {
                ++pos_;
            }
            if (pos_ == in_.size()) {
                in_.clear();
                pos_ = 0;
                return Step::More;
            }
            // The fields of the last request are reset here, not in take() or drop(), because the
            // server still asks keep_alive() and head() when it writes the answer.
            phase_ = Phase::Header;
            header_scan_ = pos_;
            req_ = Request();
            keep_alive_ = true;
            head_ = false;
            chunked_ = false;
            continue_ = false;
            body_left_ = 0;
            content_length_ = 0;
            chunk_ = Chunk::Size;
            trailer_bytes_ = 0;
            break;
        }
        case Phase::Header: {
            const size_t end = in_.find("\r\n\r\n", header_scan_);
            const size_t max = limits_->max_header_bytes;
            if (end == std::string::npos) {
                // Without the blank line the head is still growing. If not even the first CRLF is
                // there, the request line alone is too long, hence 414 rather than 431.
                if (in_.size() - pos_ > max) {
                    if (in_.find("\r\n", pos_) == std::string::npos) {
                        return refuse(414, "a request line over " + std::to_string(max) + " bytes");
                    }
                    return refuse(431, "headers over " + std::to_string(max) + " bytes");
                }
                // The terminator may be split between two reads, so the next search starts three
                // bytes back: with 100 bytes buffered, at 97. Earlier bytes are not searched
                // again, which keeps a head sent in tiny pieces cheap.
                header_scan_ = std::max(pos_, in_.size() > 3 ? in_.size() - 3 : 0);
                return Step::More;
            }
            // A head that arrives whole skips the test above, so its size is checked here, the
            // four terminator bytes included.
            if (end + 4 - pos_ > max) {
                return refuse(431, "headers over " + std::to_string(max) + " bytes");
            }
            const std::string_view head(in_.data() + pos_, end - pos_);
            // Moved before the head is judged, so that a refusal that keeps the connection drops
            // exactly this head. The view stays valid because read_head() does not change in_.
            pos_ = end + 4;
            return read_head(head);
        }
        case Phase::Body: {
            const Step s = read_body();
            if (s == Step::Refused) {
                return s;
            }
            // read_body() returns More for a finished body too; only the phase tells the two
            // apart. Used bytes are erased so that in_ does not grow along with the body.
            if (phase_ == Phase::Body) {
                in_.erase(0, pos_);
                pos_ = 0;
                return Step::More;
            }
            return Step::Complete;
        }
        case Phase::Done:
            return Step::Complete;
        }
    }
}

RequestReader::Step RequestReader::read_head(std::string_view head) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces, with something before the first and between the two. In "GET /a
    // HTTP/1.1" they are at 3 and 6, and the target is the two characters from 4.
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
        line.find(' ', sp2 + 1) != std::string_view::npos) {
        return refuse(400, "a request line that is not METHOD TARGET VERSION");
    }
    const std::string_view method = line.substr(0, sp1);
    // Stored before the checks below, so that the server's log can name the request it refuses.
    req_.method = method;
    req_.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!std::all_of(method.begin(), method.end(), is_token_char)) {
        return refuse(400, "a method that is not a token");
    }
    bool http10 = false;
    if (version == "HTTP/1.0") {
        http10 = true;
    } else if (version != "HTTP/1.1") {
        return version.substr(0, 5) == "HTTP/" ? refuse(505, "a version other than HTTP/1.x")
                                               : refuse(400, "no HTTP version");
    }
    bool has_length = false;
    bool has_encoding = false;
    bool chunked = false;
    bool close = false;
    bool keep_alive = false;
    std::string expect;
    size_t count = 0;
    std::string_view rest =
        eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        const std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (++count > kMaxHeaders) {
            return refuse(431, "more than " + std::to_string(kMaxHeaders) + " header fields");
        }
        if (field.empty() || field.front() == ' ' || field.front() == '\t') {
            return refuse(400, "a folded or empty header line");
        }
        const size_t colon = field.find(':');
        const std::string_view name = field.substr(0, colon);
        // A blank before the colon ends up in the name and fails the token test: "Host : a" is
        // refused.
        if (colon == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), is_token_char)) {
            return refuse(400, "a header line without a field name and a colon");
        }
        const std::string_view value = trim_blanks(field.substr(colon + 1));
        const std::string key = lower(name);
        if (key == "content-length") {
            // Its digits alone (RFC 9110, 8.6), 18 at most: no sign, no overflow.
            size_t length = 0;
            if (value.size() > 18 || !zelkor::parse_int(value, &length)) {
                return refuse(400, "a Content-Length that is not a number");
            }
            // Equal repeats pass. has_length is needed because content_length_ starts at 0, which
            // is also a valid first value: 0 followed by 5 must conflict.
            if (has_length && length != content_length_) {
                return refuse(400, "two different Content-Lengths");
            }
            has_length = true;
            content_length_ = length;
        } else if (key == "transfer-encoding") {
            has_encoding = true;
            // Chunked must be the last coding, applied once (RFC 9112, 6.1), and it is the only
            // one this server undoes; the codings of every such field count together.
            for (std::string_view codings = value;;) {
                const size_t comma = codings.find(',');
                // An empty item is refused as well: "chunked," leaves an empty coding after its
                // comma.
                if (lower(trim_blanks(codings.substr(0, comma))) != "chunked") {
                    return refuse(501, "a transfer coding other than chunked");
                }
                if (chunked) {
                    return refuse(400, "a chunked transfer coding applied more than once");
                }
                chunked = true;
                if (comma == std::string_view::npos) {
                    break;
                }
                codings.remove_prefix(comma + 1);
            }
        } else if (key == "connection") {
            close = close || has_token(value, "close");
            keep_alive = keep_alive || has_token(value, "keep-alive");
        } else if (key == "expect") {
            expect = lower(value);
        }
    }
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay open, and
    // close wins over keep-alive in both.
    keep_alive_ = http10 ? keep_alive && !close : !close;
    head_ = method == "HEAD";
    if (has_encoding && has_length) {
        // A request both ways is how requests are smuggled past a proxy (RFC 9112, 6.1).
        return refuse(400, "both Transfer-Encoding and Content-Length");
    }
    // A chunked request counts as having a body even if that turns out empty, since its framing
    // still follows the headers.
    const bool has_body = chunked || content_length_ > 0;
    // The query is cut off before comparing, so "/a?x=1" matches "/a". An empty get_path_ turns
    // this off.
    if (method == "GET" && !has_body && !get_path_.empty() &&
        std::string_view(req_.target).substr(0, req_.target.find('?')) == get_path_) {
        phase_ = Phase::Body; // of no bytes: complete at the next read
        return Step::Headers;
    }
    if (method != "POST") {
        if (method == "GET" || method == "HEAD") {
            // The connection may go on only without a body, whose bytes would otherwise be read as
            // the next request.
            return refuse(404, "nothing to get: every message is a POST", !has_body);
        }
        return refuse(405, "the method " + std::string(method) + ": every message is a POST",
                      !has_body);
    }
    if (!has_length && !has_encoding) {
        return refuse(411, "a POST without a Content-Length");
    }
    if (content_length_ > limits_->max_body_bytes) {
        return refuse(413, "a body of " + std::to_string(content_length_) + " bytes, over the " +
                               std::to_string(limits_->max_body_bytes) + " allowed");
    }
    if (!expect.empty()) {
        if (expect != "100-continue") {
            return refuse(417, "an expectation other than 100-continue");
        }
        // An HTTP/1.0 client does not know the interim answer, and without a body there is nothing
        // to wait for.
        continue_ = !http10 && has_body;
    }
    chunked_ = chunked;
    body_left_ = content_length_;
    phase_ = Phase::Body;
    return Step::Headers;
}

// The body grows by doubling, but never past what it may still become: a sized body's
// capacity ends at its length, and no buffer holds twice what it was sent.
void RequestReader::take_body(size_t n) {
    std::string &body = req_.body;
    const size_t need = body.size() + n;
    if (need > body.capacity()) {
        // The callers never take more than this in total, so the min() below cannot fall under
        // need.
        const size_t most = chunked_ ? limits_->max_body_bytes : content_length_;
        // A string of its own: reserve() on this one would take at least twice its capacity.
        std::string grown;
        // For a sized body of 10000 bytes arriving as 1000, then up to 5000, then up to 9000, this
        // reserves 4096, 8192 and then 10000 instead of 16384.
        grown.reserve(std::min(most, std::max({need, 2 * body.capacity(), size_t{4096}})));
        grown.append(body);
        body.swap(grown);
    }
    body.append(in_, pos_, n);
    pos_ += n;
}

// Takes what has arrived of the body; the phase stays Body until it is whole.
RequestReader::Step RequestReader::read_body() {
    const size_t max = limits_->max_body_bytes;
    std::string &body = req_.body;
    if (!chunked_) {
        // Stops at the body's end, so that bytes of a following request stay unread in in_.
        const size_t take = std::min(body_left_, in_.size() - pos_);
        take_body(take);
        body_left_ -= take;
        if (body_left_ == 0) {
            phase_ = Phase::Done;
        }
        return Step::More;
    }
    for (;;) {
        switch (chunk_) {
        case Chunk::Size: {
            const size_t eol = in_.find("\r\n", pos_);
            if (eol == std::string::npos) {
                if (in_.size() - pos_ > kMaxChunkLine) {
                    return refuse(400, "a chunk size line over " + std::to_string(kMaxChunkLine) +
                                           " bytes");
                }
                return Step::More;
            }
            size_t size = 0;
            size_t i = pos_;
            for (; i < eol; ++i) {
                const char h = in_[i];
                int digit = -1;
                if (h >= '0' && h <= '9') {
                    digit = h - '0';
                } else if (h >= 'a' && h <= 'f') {
                    digit = h - 'a' + 10;
                } else if (h >= 'A' && h <= 'F') {
                    digit = h - 'A' + 10;
                } else {
                    break;
                }
                size = size * 16 + static_cast<size_t>(digit);
                if (size > max) {
                    break; // past the limit whatever follows; no overflow either
                }
            }
            // The first test also keeps the sum from wrapping. The limit is for all chunks
            // together: with 90 bytes held and 100 allowed, a chunk of "b" (11) is refused before
            // its data is read.
            if (size > max || body.size() + size > max) {
                return refuse(413,
                              "a chunked body over the " + std::to_string(max) + " bytes allowed");
            }
            const std::string_view after = trim_blanks(std::string_view(in_).substr(i, eol - i));
            // At least one digit is needed, and after it only blanks or an extension, which is
            // ignored: "1A;x=y" means 26 bytes, while "5 6" is refused.
            if (i == pos_ || (!after.empty() && after.front() != ';')) {
                return refuse(400, "a chunk size that is not a hexadecimal number");
            }
            pos_ = eol + 2;
            if (size == 0) {
                chunk_ = Chunk::Trailer;
            } else {
                body_left_ = size;
                chunk_ = Chunk::Data;
            }
            break;
        }
        case Chunk::Data: {
            const size_t take = std::min(body_left_, in_.size() - pos_);
            take_body(take);
            body_left_ -= take;
            if (body_left_ > 0) {
                return Step::More;
            }
            chunk_ = Chunk::DataEnd;
            break;
        }
        case Chunk::DataEnd:
            // The CRLF after the data can arrive in two parts, so nothing is judged until both
            // bytes are here.
            if (in_.size() - pos_ < 2) {
                return Step::More;
            }
            if (in_.compare(pos_, 2, "\r\n") != 0) {
                return refuse(400, "a chunk longer than its size");
            }
            pos_ += 2;
            chunk_ = Chunk::Size;
            break;
        case Chunk::Trailer: {
            const size_t eol = in_.find("\r\n", pos_);
            const size_t limit = limits_->max_header_bytes;
            if (eol == std::string::npos) {
                // Counts the lines already passed plus the unfinished one, so trailers cannot grow
                // without end in either way.
                if (trailer_bytes_ + (in_.size() - pos_) > limit) {
                    return refuse(431, "trailers over " + std::to_string(limit) + " bytes");
                }
                return Step::More;
            }
            // An empty line ends the request, at once when there are no trailers, as in
            // "0\r\n\r\n".
            if (eol == pos_) {
                pos_ += 2;
                phase_ = Phase::Done;
                return Step::More;
            }
            // Kept in a member because read() erases used bytes between calls. Trailer lines are
            // counted and skipped; nothing of them reaches the request.
            trailer_bytes_ += eol - pos_ + 2;
            if (trailer_bytes_ > limit) {
                return refuse(431, "trailers over " + std::to_string(limit) + " bytes");
            }
            pos_ = eol + 2;
            break;
        }
        }
    }
}

} // namespace ospd::http
