// OSP messages as XML (docs/wire.md): the envelope, the authorisation request and response, the
// usage indication and confirmation, each to and from its record in messages.h. Both ends use
// this: the toolkit's HTTP transport and ospd.
#ifndef OSPTK_WIRE_H
#define OSPTK_WIRE_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "wire/messages.h"

namespace osptk::wire {

// A longer message is refused unread, at either end.
inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;

// The HTTP header in which ospd names its store on every answer, a refusal of the message itself
// (400, 413) among them, where no OSP answer carries z:StoreIdentity.
inline constexpr const char kStoreHeader[] = "Zelkor-Store-Identity";

// Whether text can be a store's identity (z:StoreIdentity): 1 to 64 ASCII letters and digits.
bool is_store_identity(std::string_view text);

enum class Kind { AuthorisationRequest, AuthorisationResponse, UsageIndication, UsageConfirmation };

const char *name_of(Kind kind);

std::string encode_authorisation_request(const Ids &ids, const Request &r);
std::string encode_usage_indication(const UsageIndication &u);
// The same into *out, whose memory is kept for the next message.
void encode_authorisation_request(const Ids &ids, const Request &r, std::string *out);
void encode_usage_indication(const UsageIndication &u, std::string *out);
std::string encode_authorisation_response(const AuthorisationResponse &r);
std::string encode_usage_confirmation(const UsageConfirmation &c);

class Document;

// A body read once; null with *why when it is not a well-formed message.
class Message {
  public:
    static std::unique_ptr<Message> parse(std::string_view body, std::string *why);
    ~Message();
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    Kind kind() const { return kind_; }
    const Ids &ids() const { return ids_; }

    // Each false with *why when the message is not of that kind or a field is malformed; the
    // record is then partly filled.
    bool authorisation_request(AuthorisationRequest *r, std::string *why) const;
    bool usage_indication(UsageIndication *u, std::string *why) const;
    bool authorisation_response(AuthorisationResponse *r, std::string *why) const;
    bool usage_confirmation(UsageConfirmation *c, std::string *why) const;

  private:
    Message() = default;
    std::unique_ptr<Document> doc_;
    Kind kind_ = Kind::AuthorisationRequest;
    Ids ids_;
};

} // namespace osptk::wire

#endif
