/*
 * Keeps each call leg as a session that holds its channel by value and owns a memory pool for what
 * must last as long as the leg. Creating a session makes the pool first, then the channel; the
 * setters attach profiles and a cause, variables go in and out by name, and destroying the session
 * ends them all together. Variable reads and writes share one linear lookup over the channel's
 * list. Only the count of live sessions is atomic; nothing here locks a channel. Apart from the
 * listing of variable names, the functions the host and modules call are noexcept, so failures
 * come back as null or a status.
 */
#include "channel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loader.h"
#include "log.h"
#include "pool.h"

namespace {

// A variable's name, kept in the entry itself when it is short: the module sets names of 16 to
// 22 bytes, past the 15 a std::string keeps in place, and each would be an allocation a call.
class VariableName {
  public:
    // The length decides where the bytes go: a name of 20 bytes is copied into in_place_, one of
    // 40 goes to longer_ and costs an allocation.
    explicit VariableName(std::string_view name) : size_(static_cast<uint32_t>(name.size())) {
        if (name.size() <= kInPlace) {
            memcpy(in_place_, name.data(), name.size());
        } else {
            longer_.assign(name);
        }
    }
    size_t size() const { return size_; }
    // Chosen anew on each call rather than kept as a pointer, so the default copy and move stay
    // right when the vector shifts its entries. In-place bytes have no terminating zero: read them
    // only together with size().
    const char *data() const { return size_ <= kInPlace ? in_place_ : longer_.data(); }
    std::string_view view() const { return {data(), size_}; }

  private:
    // 28 bytes and the four of size_ make 32. A name of exactly 28 still fits, since no terminator
    // is stored.
    static constexpr size_t kInPlace = 28;
    std::string longer_;
    uint32_t size_;
    char in_place_[kInPlace];
};

struct Variable {
    // Takes the value's length from the caller, which has already measured it against the limit.
    Variable(std::string_view name_, const char *value_, size_t length)
        : name(name_), value(value_, length) {}
    VariableName name;
    std::string value;
};

} // namespace

struct qorix_channel {
    // Back to the session that contains this channel, so that a function given only the channel
    // can reach the pool. It makes a session unfit for copying or moving: the pointer would still
    // lead to the old one.
    qorix_core_session_t *session;
    std::string name;
    qorix_call_direction_t direction;
    // Both profiles are borrowed: the channel stores the pointers and never frees them.
    qorix_caller_profile_t *caller_profile;
    qorix_caller_profile_t *originatee_profile;
    qorix_call_cause_t cause;
    // A call has a few dozen variables: a flat list beats a map here.
    std::vector<Variable> variables;
};

struct qorix_core_session {
    // Owned by the session: made before it and destroyed with it.
    qorix_memory_pool_t *pool;
    qorix_channel channel;
};

namespace {

// Sessions alive. Only their number is ever asked for: a count, not a locked set.
std::atomic<long> g_session_count{0};

struct CauseName {
    const char *name;
    qorix_call_cause_t cause;
};

// Searched in both directions, by value and by name, and the first match wins. A cause missing
// here has no name and cannot be set by one.
const CauseName kCauses[] = {
    {"NONE", QORIX_CAUSE_NONE},
    {"UNALLOCATED_NUMBER", QORIX_CAUSE_UNALLOCATED_NUMBER},
    {"NO_ROUTE_TRANSIT_NET", QORIX_CAUSE_NO_ROUTE_TRANSIT_NET},
    {"NO_ROUTE_DESTINATION", QORIX_CAUSE_NO_ROUTE_DESTINATION},
    {"CHANNEL_UNACCEPTABLE", QORIX_CAUSE_CHANNEL_UNACCEPTABLE},
    {"CALL_AWARDED_DELIVERED", QORIX_CAUSE_CALL_AWARDED_DELIVERED},
    {"NORMAL_CLEARING", QORIX_CAUSE_NORMAL_CLEARING},
    {"USER_BUSY", QORIX_CAUSE_USER_BUSY},
    {"NO_USER_RESPONSE", QORIX_CAUSE_NO_USER_RESPONSE},
    {"NO_ANSWER", QORIX_CAUSE_NO_ANSWER},
    {"SUBSCRIBER_ABSENT", QORIX_CAUSE_SUBSCRIBER_ABSENT},
    {"CALL_REJECTED", QORIX_CAUSE_CALL_REJECTED},
    {"NUMBER_CHANGED", QORIX_CAUSE_NUMBER_CHANGED},
    {"REDIRECTION_TO_NEW_DESTINATION", QORIX_CAUSE_REDIRECTION_TO_NEW_DESTINATION},
    {"EXCHANGE_ROUTING_ERROR", QORIX_CAUSE_EXCHANGE_ROUTING_ERROR},
    {"DESTINATION_OUT_OF_ORDER", QORIX_CAUSE_DESTINATION_OUT_OF_ORDER},
    {"INVALID_NUMBER_FORMAT", QORIX_CAUSE_INVALID_NUMBER_FORMAT},
    {"FACILITY_REJECTED", QORIX_CAUSE_FACILITY_REJECTED},
    {"RESPONSE_TO_STATUS_ENQUIRY", QORIX_CAUSE_RESPONSE_TO_STATUS_ENQUIRY},
    {"NORMAL_UNSPECIFIED", QORIX_CAUSE_NORMAL_UNSPECIFIED},
    {"NORMAL_CIRCUIT_CONGESTION", QORIX_CAUSE_NORMAL_CIRCUIT_CONGESTION},
    {"NETWORK_OUT_OF_ORDER", QORIX_CAUSE_NETWORK_OUT_OF_ORDER},
    {"NORMAL_TEMPORARY_FAILURE", QORIX_CAUSE_NORMAL_TEMPORARY_FAILURE},
    {"SWITCH_CONGESTION", QORIX_CAUSE_SWITCH_CONGESTION},
    {"ACCESS_INFO_DISCARDED", QORIX_CAUSE_ACCESS_INFO_DISCARDED},
    {"REQUESTED_CHAN_UNAVAIL", QORIX_CAUSE_REQUESTED_CHAN_UNAVAIL},
    {"PRE_EMPTED", QORIX_CAUSE_PRE_EMPTED},
    {"FACILITY_NOT_SUBSCRIBED", QORIX_CAUSE_FACILITY_NOT_SUBSCRIBED},
    {"OUTGOING_CALL_BARRED", QORIX_CAUSE_OUTGOING_CALL_BARRED},
    {"INCOMING_CALL_BARRED", QORIX_CAUSE_INCOMING_CALL_BARRED},
    {"BEARERCAPABILITY_NOTAUTH", QORIX_CAUSE_BEARERCAPABILITY_NOTAUTH},
    {"BEARERCAPABILITY_NOTAVAIL", QORIX_CAUSE_BEARERCAPABILITY_NOTAVAIL},
    {"SERVICE_UNAVAILABLE", QORIX_CAUSE_SERVICE_UNAVAILABLE},
    {"BEARERCAPABILITY_NOTIMPL", QORIX_CAUSE_BEARERCAPABILITY_NOTIMPL},
    {"CHAN_NOT_IMPLEMENTED", QORIX_CAUSE_CHAN_NOT_IMPLEMENTED},
    {"FACILITY_NOT_IMPLEMENTED", QORIX_CAUSE_FACILITY_NOT_IMPLEMENTED},
    {"SERVICE_NOT_IMPLEMENTED", QORIX_CAUSE_SERVICE_NOT_IMPLEMENTED},
    {"INVALID_CALL_REFERENCE", QORIX_CAUSE_INVALID_CALL_REFERENCE},
    {"INCOMPATIBLE_DESTINATION", QORIX_CAUSE_INCOMPATIBLE_DESTINATION},
    {"INVALID_MSG_UNSPECIFIED", QORIX_CAUSE_INVALID_MSG_UNSPECIFIED},
    {"MANDATORY_IE_MISSING", QORIX_CAUSE_MANDATORY_IE_MISSING},
    {"MESSAGE_TYPE_NONEXIST", QORIX_CAUSE_MESSAGE_TYPE_NONEXIST},
    {"WRONG_MESSAGE", QORIX_CAUSE_WRONG_MESSAGE},
    {"IE_NONEXIST", QORIX_CAUSE_IE_NONEXIST},
    {"INVALID_IE_CONTENTS", QORIX_CAUSE_INVALID_IE_CONTENTS},
    {"WRONG_CALL_STATE", QORIX_CAUSE_WRONG_CALL_STATE},
    {"RECOVERY_ON_TIMER_EXPIRE", QORIX_CAUSE_RECOVERY_ON_TIMER_EXPIRE},
    {"MANDATORY_IE_LENGTH_ERROR", QORIX_CAUSE_MANDATORY_IE_LENGTH_ERROR},
    {"PROTOCOL_ERROR", QORIX_CAUSE_PROTOCOL_ERROR},
    {"INTERWORKING", QORIX_CAUSE_INTERWORKING},
};

// The name's length is taken once: a lookup reads or writes some thirty variables, each by a
// walk of the list, and most names in it differ in length from the one looked for.
Variable *find_variable(qorix_channel_t *channel, std::string_view name) {
    for (auto &v : channel->variables) {
        // Comparing the sizes first also bounds memcmp, which then reads exactly name.size() bytes
        // on both sides. The comparison is case-sensitive.
        if (v.name.size() == name.size() && memcmp(v.name.data(), name.data(), name.size()) == 0) {
            return &v;
        }
    }
    return nullptr;
}

// The result points into the entry itself. It must not be kept across changes to the list:
// assigning the variable, erasing an entry or growing the vector can move or free the bytes. An
// empty value gives "", so null means there is no such variable.
const char *variable_value(qorix_channel_t *channel, const char *name) {
    if (channel == nullptr || name == nullptr) {
        return nullptr;
    }
    auto *v = find_variable(channel, name);
    return v != nullptr ? v->value.c_str() : nullptr;
}

} // namespace

qorix_core_session_t *qorix_core_session_create(qorix_call_direction_t direction,
                                                const char *name) noexcept {
    qorix_memory_pool_t *pool = qorix_pool_create();
    if (pool == nullptr) {
        return nullptr;
    }
    qorix_core_session_t *session = nullptr;
    try {
        // The empty braces value-initialize the channel: both profiles start null and the cause
        // zero, so only the fields set below need a value.
        session = new qorix_core_session{pool, {}};
        session->channel.session = session;
        session->channel.direction = direction;
        session->channel.name = name != nullptr ? name : "";
        // Room for a lookup's variables at once, rather than growing through five sizes.
        session->channel.variables.reserve(32);
        // Counted last, after everything that can throw, so the catch block has no count to take
        // back. Relaxed order is enough because no other data is published through the counter.
        g_session_count.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        // If new itself threw, session is still null and the delete does nothing; the pool exists
        // either way and has to go.
        delete session;
        qorix_pool_destroy(pool);
        return nullptr;
    }
    return session;
}

void qorix_core_session_destroy(qorix_core_session_t *session) noexcept {
    if (session == nullptr) {
        return;
    }
    g_session_count.fetch_sub(1, std::memory_order_relaxed);
    // Profiles from qorix_caller_profile_new and duplicated strings end here, so no pointer to
    // them may be used afterwards. The channel's destructor does not follow its profile pointers,
    // which is why the pool can go first.
    qorix_pool_destroy(session->pool);
    delete session;
}

qorix_memory_pool_t *qorix_core_session_get_pool(qorix_core_session_t *session) noexcept {
    return session != nullptr ? session->pool : nullptr;
}

qorix_size_t qorix_core_session_count() noexcept {
    // Clamped at zero before the cast, so a negative count is never converted.
    return static_cast<qorix_size_t>(std::max(0L, g_session_count.load(std::memory_order_relaxed)));
}

const char *qorix_channel_get_name(qorix_channel_t *channel) noexcept {
    return channel != nullptr ? channel->name.c_str() : nullptr;
}

// Builds the profile without attaching it: the caller passes it to one of the two setters below.
// It must not be used after its session is destroyed.
qorix_caller_profile_t *qorix_caller_profile_new(qorix_core_session_t *session,
                                                 const char *network_addr, const char *source,
                                                 const char *caller_id_number,
                                                 const char *destination_number) noexcept {
    if (session == nullptr) {
        return nullptr;
    }
    qorix_memory_pool_t *pool = session->pool;
    auto *profile = static_cast<qorix_caller_profile_t *>(
        qorix_pool_alloc_internal(pool, sizeof(qorix_caller_profile_t)));
    auto *times = static_cast<qorix_channel_timetable_t *>(
        qorix_pool_alloc_internal(pool, sizeof(qorix_channel_timetable_t)));
    // Nothing is released when only one of the two allocations succeeded: that block stays with
    // the pool.
    if (profile == nullptr || times == nullptr) {
        return nullptr;
    }
    profile->network_addr = qorix_pool_strdup_internal(pool, network_addr);
    profile->source = qorix_pool_strdup_internal(pool, source);
    profile->caller_id_number = qorix_pool_strdup_internal(pool, caller_id_number);
    profile->destination_number = qorix_pool_strdup_internal(pool, destination_number);
    profile->times = times;
    return profile;
}

void qorix_channel_set_caller_profile(qorix_channel_t *channel,
                                      qorix_caller_profile_t *profile) noexcept {
    if (channel != nullptr) {
        channel->caller_profile = profile;
    }
}

void qorix_channel_set_originatee_caller_profile(qorix_channel_t *channel,
                                                 qorix_caller_profile_t *profile) noexcept {
    if (channel != nullptr) {
        channel->originatee_profile = profile;
    }
}

void qorix_channel_set_cause_q850(qorix_channel_t *channel, qorix_call_cause_t cause) noexcept {
    if (channel != nullptr) {
        channel->cause = cause;
    }
}

const char *qorix_channel_get_variable(qorix_channel_t *channel, const char *name) noexcept {
    return variable_value(channel, name);
}

qorix_size_t qorix_channel_variable_count(qorix_channel_t *channel) noexcept {
    return channel != nullptr ? channel->variables.size() : 0;
}

// Has to run before the session is destroyed, because the handlers are given the session itself.
void qorix_core_session_reporting(qorix_core_session_t *session) noexcept {
    if (session == nullptr) {
        return;
    }
    // Through the loader, which keeps each handler's module mapped while it runs.
    qorix_state_handlers_run(session, &qorix_state_handler_table_t::on_reporting);
}

// Returns copies, so a caller can set or erase variables while going through the names. Not
// noexcept: running out of memory throws.
std::vector<std::string> qorix_channel_variable_names(qorix_channel_t *channel) {
    std::vector<std::string> names;
    if (channel != nullptr) {
        for (const auto &v : channel->variables) {
            names.emplace_back(v.name.view());
        }
    }
    return names;
}

// The returned name is a string literal of the table: it outlives the call and is not to be freed.
const char *qorix_channel_cause2str(qorix_call_cause_t cause) noexcept {
    for (const auto &c : kCauses) {
        if (c.cause == cause) {
            return c.name;
        }
    }
    return nullptr;
}

extern "C" {

qorix_channel_t *qorix_core_session_get_channel(qorix_core_session_t *session) noexcept {
    return session != nullptr ? &session->channel : nullptr;
}

// Can return null for valid arguments when qorix_pool_fault_injected() is true, so callers must
// handle it. The last three parameters are ignored.
char *qorix_core_perform_session_strdup(qorix_core_session_t *session, const char *todup,
                                        const char *, const char *, int) noexcept {
    if (session == nullptr || todup == nullptr || qorix_pool_fault_injected()) {
        return nullptr;
    }
    return qorix_pool_strdup_internal(session->pool, todup);
}

qorix_caller_profile_t *qorix_channel_get_caller_profile(qorix_channel_t *channel) noexcept {
    return channel != nullptr ? channel->caller_profile : nullptr;
}

qorix_caller_profile_t *
qorix_channel_get_originatee_caller_profile(qorix_channel_t *channel) noexcept {
    return channel != nullptr ? channel->originatee_profile : nullptr;
}

// A null channel reads as inbound, so the result cannot tell the two apart.
qorix_call_direction_t qorix_channel_direction(qorix_channel_t *channel) noexcept {
    return channel != nullptr ? channel->direction : QORIX_CALL_DIRECTION_INBOUND;
}

// The timetable comes from the caller profile, never the originatee's, and is null until a caller
// profile is set.
qorix_channel_timetable_t *qorix_channel_get_timetable(qorix_channel_t *channel) noexcept {
    if (channel == nullptr || channel->caller_profile == nullptr) {
        return nullptr;
    }
    return channel->caller_profile->times;
}

qorix_call_cause_t qorix_channel_get_cause_q850(qorix_channel_t *channel) noexcept {
    return channel != nullptr ? channel->cause : QORIX_CAUSE_NONE;
}

// An unknown name gives the same result as "NONE". The match is exact: "USER_BUSY" is found,
// "user_busy" is not.
qorix_call_cause_t qorix_channel_str2cause(const char *name) noexcept {
    if (name == nullptr) {
        return QORIX_CAUSE_NONE;
    }
    for (const auto &c : kCauses) {
        if (strcmp(c.name, name) == 0) {
            return c.cause;
        }
    }
    return QORIX_CAUSE_NONE;
}

// Without dup the caller gets the variable's own bytes, with their short lifetime. With dup each
// call adds another copy to the pool, kept until the session ends.
const char *qorix_channel_get_variable_dup(qorix_channel_t *channel, const char *name,
                                           qorix_bool_t dup, int) noexcept {
    const char *value = variable_value(channel, name);
    if (value == nullptr || !dup) {
        return value;
    }
    // The copy lives in the call's pool so it stays valid even if the variable changes.
    return qorix_pool_strdup_internal(channel->session->pool, value);
}

// A null value removes the variable, while an empty one stores it as "". Removing a variable that
// is not there still succeeds.
qorix_status_t qorix_channel_set_variable_var_check(qorix_channel_t *channel, const char *name,
                                                    const char *value, qorix_bool_t) noexcept {
    if (channel == nullptr || name == nullptr || *name == '\0') {
        return QORIX_STATUS_FALSE;
    }
    // Counts at most one byte past the limit, enough to tell a value that fits from one that does
    // not: 65536 bytes pass, and anything longer gives 65537 and is refused.
    const size_t length = value != nullptr ? strnlen(value, QORIX_VARIABLE_MAX_LEN + 1) : 0;
    if (length > QORIX_VARIABLE_MAX_LEN) {
        // A scenario that does it once does it on every call of a load run: said once a while.
        QORIX_HOST_LOG(QORIX_LOG_ERROR, name,
                       "%s: channel %s: %s: a value of %zu bytes is over the %d a channel "
                       "variable holds; the variable is left as it was\n",
                       "qorix_channel_set_variable", qorix_channel_get_name(channel), name,
                       strlen(value), QORIX_VARIABLE_MAX_LEN);
        return QORIX_STATUS_FALSE;
    }
    try {
        const std::string_view key(name);
        // Looking up before adding keeps names unique. An existing entry is overwritten in place
        // and keeps its position; a new one goes to the end. The pointer is good only until the
        // list changes.
        auto *v = find_variable(channel, key);
        if (value == nullptr) {
            if (v != nullptr) {
                // Turns the entry's address into an index for erase: the third entry gives 2.
                // Later entries shift down, which keeps the order.
                channel->variables.erase(channel->variables.begin() +
                                         (v - channel->variables.data()));
            }
        } else if (v != nullptr) {
            v->value.assign(value, length);
        } else {
            channel->variables.emplace_back(key, value, length);
        }
    } catch (...) {
        // An exception leaving a noexcept function would end the process, so a failed allocation
        // becomes a status here.
        return QORIX_STATUS_MEMERR;
    }
    return QORIX_STATUS_SUCCESS;
}

} // extern "C"
