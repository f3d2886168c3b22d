// Sessions and channels: one session per call leg, owning its channel and the call's pool.
#ifndef QORIX_CHANNEL_H
#define QORIX_CHANNEL_H

#include <string>
#include <vector>

#include "platform/qorix.h"

/* A new session with an empty channel; NULL when out of memory. */
QORIX_API qorix_core_session_t *qorix_core_session_create(qorix_call_direction_t direction,
                                                          const char *name) noexcept;
/* Destroys the session, its channel and the call's pool. */
QORIX_API void qorix_core_session_destroy(qorix_core_session_t *session) noexcept;
QORIX_API qorix_memory_pool_t *qorix_core_session_get_pool(qorix_core_session_t *session) noexcept;
/* Sessions alive in the host. */
QORIX_API qorix_size_t qorix_core_session_count() noexcept;

QORIX_API const char *qorix_channel_get_name(qorix_channel_t *channel) noexcept;

/* A caller profile in the session's pool, with an empty timetable in `times`. Texts are copied;
 * NULL stays absent. */
QORIX_API qorix_caller_profile_t *qorix_caller_profile_new(qorix_core_session_t *session,
                                                           const char *network_addr,
                                                           const char *source,
                                                           const char *caller_id_number,
                                                           const char *destination_number) noexcept;
QORIX_API void qorix_channel_set_caller_profile(qorix_channel_t *channel,
                                                qorix_caller_profile_t *profile) noexcept;
QORIX_API void
qorix_channel_set_originatee_caller_profile(qorix_channel_t *channel,
                                            qorix_caller_profile_t *profile) noexcept;
QORIX_API void qorix_channel_set_cause_q850(qorix_channel_t *channel,
                                            qorix_call_cause_t cause) noexcept;

/* The longest value a channel variable holds, in bytes: a longer one is refused with a log line
 * and the variable keeps what it had. */
#define QORIX_VARIABLE_MAX_LEN 65536

/* The variable's current value without a copy (valid until it changes), or NULL. */
QORIX_API const char *qorix_channel_get_variable(qorix_channel_t *channel,
                                                 const char *name) noexcept;
QORIX_API qorix_size_t qorix_channel_variable_count(qorix_channel_t *channel) noexcept;
/* The names of the channel's variables, in the order they were added. */
QORIX_API std::vector<std::string> qorix_channel_variable_names(qorix_channel_t *channel);

/* The reporting state of a call leg that has ended: every registered state handler's
 * on_reporting runs, in registration order, on the calling thread (the call's own). */
QORIX_API void qorix_core_session_reporting(qorix_core_session_t *session) noexcept;

/* "USER_BUSY" for 17; NULL for a value without a name. */
QORIX_API const char *qorix_channel_cause2str(qorix_call_cause_t cause) noexcept;

#endif
