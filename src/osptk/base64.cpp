// Base64 decoding with OpenSSL's decoder, which accepts the line breaks of PEM bodies.
#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <vector>

#include "entry.h"
#include "hooks.h"
#include "platform/osptk.h"

namespace {

struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX *ctx) const noexcept { EVP_ENCODE_CTX_free(ctx); }
};

// EVP_DecodeUpdate takes an int length.
constexpr unsigned kChunk = 1u << 30;

int decode(const char *encoded, unsigned encodedlen, unsigned char *decoded, unsigned *decodedlen) {
    if (encoded == nullptr || decoded == nullptr || decodedlen == nullptr) {
        return OSPC_ERR_BASE64_BAD_ARGS;
    }
    // OpenSSL takes '-' as the end of the data (the start of a PEM END line) and ignores the
    // rest; URL-safe Base64 or a pasted PEM armour would then decode short without complaint.
    if (memchr(encoded, '-', encodedlen) != nullptr) {
        return OSPC_ERR_BASE64_BAD_INPUT;
    }
    std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
    if (!ctx) {
        return OSPC_ERR_BASE64_BUFFER_SMALL;
    }
    EVP_DecodeInit(ctx.get());
    // Every 4 characters give at most 3 bytes; the rest of a chunk waits inside ctx.
    std::vector<unsigned char> out((static_cast<size_t>(encodedlen) / 4 + 1) * 3);
    size_t used = 0;
    for (unsigned done = 0; done < encodedlen;) {
        unsigned n = std::min(encodedlen - done, kChunk);
        int got = 0;
        if (EVP_DecodeUpdate(ctx.get(), out.data() + used, &got,
                             reinterpret_cast<const unsigned char *>(encoded) + done,
                             static_cast<int>(n)) < 0) {
            return OSPC_ERR_BASE64_BAD_INPUT;
        }
        used += static_cast<size_t>(got);
        done += n;
    }
    int got = 0;
    if (EVP_DecodeFinal(ctx.get(), out.data() + used, &got) < 0) {
        return OSPC_ERR_BASE64_BAD_INPUT;
    }
    used += static_cast<size_t>(got);
    if (used > *decodedlen) {
        return OSPC_ERR_BASE64_BUFFER_SMALL;
    }
    std::copy_n(out.data(), used, decoded);
    *decodedlen = static_cast<unsigned>(used);
    return 0;
}

} // namespace

extern "C" OSPT_API int OSPPBase64Decode(const char *encoded, unsigned encodedlen,
                                         unsigned char *decoded, unsigned *decodedlen) noexcept {
    // A failed allocation means the decoded data had no room.
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPBase64Decode", encodedlen)) {
            return error;
        }
        return decode(encoded, encodedlen, decoded, decodedlen);
    });
}
