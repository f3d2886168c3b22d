#include "base/base64.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <openssl/evp.h>

namespace osptk {

namespace {

struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX *ctx) const noexcept { EVP_ENCODE_CTX_free(ctx); }
};

// EVP_DecodeUpdate takes an int length.
constexpr size_t kChunk = size_t{1} << 30;

} // namespace

bool decode_base64(std::string_view text, std::string *out) {
    if (text.find('-') != std::string_view::npos) {
        return false;
    }
    std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    EVP_DecodeInit(ctx.get());
    // Every 4 characters give at most 3 bytes; the rest of a chunk waits inside ctx.
    std::string bytes((text.size() / 4 + 1) * 3, '\0');
    auto *to = reinterpret_cast<unsigned char *>(bytes.data());
    size_t used = 0;
    for (size_t done = 0; done < text.size();) {
        const size_t n = std::min(text.size() - done, kChunk);
        int got = 0;
        if (EVP_DecodeUpdate(ctx.get(), to + used, &got,
                             reinterpret_cast<const unsigned char *>(text.data()) + done,
                             static_cast<int>(n)) < 0) {
            return false;
        }
        used += static_cast<size_t>(got);
        done += n;
    }
    int got = 0;
    if (EVP_DecodeFinal(ctx.get(), to + used, &got) < 0) {
        return false;
    }
    used += static_cast<size_t>(got);
    bytes.resize(used);
    *out = std::move(bytes);
    return true;
}

} // namespace osptk
