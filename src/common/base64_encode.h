// The one Base64 encoder: the toolkit's messages and ospd's test key material both write with
// it. OpenSSL's, without line breaks; only the toolkit decodes (src/osptk/base64.h).
#ifndef ZELKOR_COMMON_BASE64_ENCODE_H
#define ZELKOR_COMMON_BASE64_ENCODE_H

#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace zelkor {

inline std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace zelkor

#endif
