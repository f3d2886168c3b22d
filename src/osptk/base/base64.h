// The toolkit's one Base64 decoder: OSPPBase64Decode and the message reader both use it.
#ifndef OSPTK_BASE64_H
#define OSPTK_BASE64_H

#include <string>
#include <string_view>

namespace osptk {

// OpenSSL's decoder, which takes the line breaks of PEM bodies and blanks around the text.
// False for anything that is not Base64, a '-' included: OpenSSL would take it for the start of
// a PEM END line and ignore the rest, so URL-safe Base64 or a pasted armour would decode short.
bool decode_base64(std::string_view text, std::string *out);

} // namespace osptk

#endif
