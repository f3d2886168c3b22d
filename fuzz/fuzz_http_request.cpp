// ospd's reading of requests from any bytes, as its server reads a connection: the bytes come
// in pieces of any size (where they split is drawn from the input's first bytes, so that a run
// is the same every time), each piece is read as far as it goes, a whole request is taken and
// the next one read from what follows, a refusal that keeps the connection goes on and one
// that does not ends it. The limits are ospd's, or small ones, so that every limit is met.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_request.h"

namespace {

using ospd::http::Limits;
using ospd::http::Request;
using ospd::http::RequestReader;

bool known_refusal(int status) {
    switch (status) {
    case 400:
    case 404:
    case 405:
    case 411:
    case 413:
    case 414:
    case 417:
    case 431:
    case 501:
    case 505:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) {
        return 0;
    }
    // The first byte picks the limits, the next four seed where the rest splits.
    Limits limits;
    if ((data[0] & 1) != 0) {
        limits.max_body_bytes = 64 + data[0];
        limits.max_header_bytes = 128 + data[0];
    }
    uint32_t seed = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                    static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
    seed |= 1;
    const char *bytes = reinterpret_cast<const char *>(data + 5);
    const size_t total = size - 5;

    RequestReader reader(limits);
    size_t fed = 0;
    bool open = true;
    while (open && fed < total) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const size_t most = (seed & 0x100) != 0 ? 4096 : 8;
        const size_t piece = std::min(total - fed, 1 + (seed >> 9) % most);
        reader.append(bytes + fed, piece);
        fed += piece;
        for (bool more = true; more && open;) {
            const RequestReader::Step step = reader.read();
            // Never more of a body than allowed, nor more buffer than twice what may come.
            const Request &so_far = reader.request();
            if (so_far.body.size() > limits.max_body_bytes ||
                so_far.body.capacity() > std::max<size_t>(limits.max_body_bytes, 4096)) {
                abort();
            }
            switch (step) {
            case RequestReader::Step::More:
                more = false;
                break;
            case RequestReader::Step::Headers:
                if (reader.phase() != RequestReader::Phase::Body ||
                    reader.request().method != "POST") {
                    abort();
                }
                break;
            case RequestReader::Step::Complete: {
                const bool chunked = reader.chunked();
                const size_t length = reader.content_length();
                const Request r = reader.take();
                if (r.method != "POST" || (!chunked && r.body.size() != length) ||
                    reader.phase() != RequestReader::Phase::Idle) {
                    abort();
                }
                break;
            }
            case RequestReader::Step::Refused: {
                const RequestReader::Refusal &refusal = reader.refusal();
                if (!known_refusal(refusal.status) || refusal.why.empty()) {
                    abort();
                }
                const bool keep = refusal.keep_alive && reader.keep_alive();
                reader.drop(keep);
                // Closed after the answer: nothing more of it is read.
                open = keep;
                break;
            }
            }
        }
    }
    return 0;
}
