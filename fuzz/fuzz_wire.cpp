// An OSP message from any bytes, as either end reads one off the network: parsed, then read as
// each of the four kinds (the one it is, and the three it is not, which must refuse it). What a
// reader takes is written again as our own side would send it, and that must read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/messages.h"
#include "wire/wire.h"

namespace {

using osptk::wire::Message;

std::unique_ptr<Message> parse(std::string_view body) {
    std::string why;
    return Message::parse(body, &why);
}

// What we wrote from a message we read must be a message again, of the same kind.
void reads_back(const std::string &written, osptk::wire::Kind kind) {
    std::unique_ptr<Message> again = parse(written);
    if (!again || again->kind() != kind) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace osptk::wire;
    std::unique_ptr<Message> m =
        parse(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!m) {
        return 0;
    }
    std::string why;
    AuthorisationResponse response;
    if (m->authorisation_response(&response, &why)) {
        response.ids = m->ids();
        reads_back(encode_authorisation_response(response), Kind::AuthorisationResponse);
    }
    UsageConfirmation confirmation;
    if (m->usage_confirmation(&confirmation, &why)) {
        confirmation.ids = m->ids();
        reads_back(encode_usage_confirmation(confirmation), Kind::UsageConfirmation);
    }
    AuthorisationRequest request;
    if (m->authorisation_request(&request, &why)) {
        reads_back(encode_authorisation_request(request.ids, request.request),
                   Kind::AuthorisationRequest);
    }
    UsageIndication usage;
    if (m->usage_indication(&usage, &why)) {
        reads_back(encode_usage_indication(usage), Kind::UsageIndication);
    }
    return 0;
}
