// OSP messages as XML (docs/wire.md): the envelope, the authorisation request and response, the
// usage indication and confirmation. Both ends use this: the toolkit's network transport and
// ospd. The element and attribute names live in one table (wire.cpp), so renaming one is one
// line there.
#ifndef OSPTK_WIRE_H
#define OSPTK_WIRE_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osptk.h"
#include "route_table.h"
#include "transaction.h"

namespace osptk::wire {

// A longer message is refused unread, at either end.
inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;

inline constexpr int kCodeSuccess = 200;
inline constexpr int kCodeRefused = 403;
inline constexpr int kCodeServerError = 500;

enum class Kind { AuthorisationRequest, AuthorisationResponse, UsageIndication, UsageConfirmation };

const char *name_of(Kind kind);

// The ids of a message: an answer carries those of the message it answers.
struct Ids {
    std::string message;
    std::string component;
    bool operator==(const Ids &) const = default;
};

// Fresh ids, unique within the process and unlikely to meet another's.
Ids new_ids();

struct Status {
    int code = kCodeSuccess;
    std::string description;
    int error = 0; // the toolkit error number of a refusal; 0: none given
};

struct AuthorisationResponse {
    Ids ids;
    Status status;
    OSPTUINT64 transaction_id = 0; // required when the status is success
    std::vector<RouteDestination> destinations;
};

struct UsageConfirmation {
    Ids ids;
    Status status;
};

// The request: the transaction's setters and the arguments of its request.
std::string encode_authorisation_request(const Transaction &t, const Ids &ids);
// The report: the request as above, the destination in use, the failure reasons and the usage.
std::string encode_usage_indication(const Transaction &t, const Ids &ids);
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

    // Each false with *why when the message is not of that kind or a field is malformed. The
    // request and the indication fill in a fresh transaction; the indication's destination in
    // use goes into t->answer, with every entry of t->destinations pointing into it.
    bool authorisation_request(Transaction *t, std::string *why) const;
    bool usage_indication(Transaction *t, std::string *why) const;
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
