/*
 * The Qorix host as a loadable module sees it: the operations a module may call, the records
 * whose leading fields it reads, and the constants it uses. The host runtime implements every
 * operation declared here; records only ever grow at their end.
 */
#ifndef QORIX_PLATFORM_QORIX_H
#define QORIX_PLATFORM_QORIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QORIX_BEGIN_EXTERN_C extern "C" {
#define QORIX_END_EXTERN_C }
#define QORIX_NOEXCEPT noexcept
/* Causes come from outside (channel variables, peers) as plain numbers: in C++ the enum holds
 * every int, as a C enum object does. */
#define QORIX_ANY_INT : int
#else
#define QORIX_BEGIN_EXTERN_C
#define QORIX_END_EXTERN_C
#define QORIX_NOEXCEPT
#define QORIX_ANY_INT
#endif

#define QORIX_API __attribute__((visibility("default")))
#define QORIX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

QORIX_BEGIN_EXTERN_C

/* The interface version this header describes; a module table carries it. */
#define QORIX_API_VERSION 5

typedef int qorix_bool_t;
#define QORIX_FALSE 0
#define QORIX_TRUE 1

typedef size_t qorix_size_t;

/* Microseconds since the epoch, or a duration in microseconds. */
typedef int64_t qorix_time_t;

typedef enum {
    QORIX_STATUS_SUCCESS = 0,
    QORIX_STATUS_FALSE = 1,
    QORIX_STATUS_TIMEOUT = 2,
    QORIX_STATUS_RESTART = 3,
    QORIX_STATUS_INTR = 4,
    QORIX_STATUS_NOTIMPL = 5,
    QORIX_STATUS_MEMERR = 6,
    QORIX_STATUS_GENERR = 7,
} qorix_status_t;

typedef enum {
    QORIX_LOG_CONSOLE = 0,
    QORIX_LOG_ALERT = 1,
    QORIX_LOG_CRIT = 2,
    QORIX_LOG_ERROR = 3,
    QORIX_LOG_WARNING = 4,
    QORIX_LOG_NOTICE = 5,
    QORIX_LOG_INFO = 6,
    QORIX_LOG_DEBUG = 7,
} qorix_log_level_t;

typedef enum {
    QORIX_CHANNEL_ID_LOG = 0,
} qorix_text_channel_t;

/* The first arguments of qorix_log_printf for a line logged from the calling place. */
#define QORIX_CHANNEL_LOG QORIX_CHANNEL_ID_LOG, __FILE__, __func__, __LINE__, NULL

/* Q.850 cause values. */
typedef enum QORIX_ANY_INT {
    QORIX_CAUSE_NONE = 0,
    QORIX_CAUSE_UNALLOCATED_NUMBER = 1,
    QORIX_CAUSE_NO_ROUTE_TRANSIT_NET = 2,
    QORIX_CAUSE_NO_ROUTE_DESTINATION = 3,
    QORIX_CAUSE_CHANNEL_UNACCEPTABLE = 6,
    QORIX_CAUSE_CALL_AWARDED_DELIVERED = 7,
    QORIX_CAUSE_NORMAL_CLEARING = 16,
    QORIX_CAUSE_USER_BUSY = 17,
    QORIX_CAUSE_NO_USER_RESPONSE = 18,
    QORIX_CAUSE_NO_ANSWER = 19,
    QORIX_CAUSE_SUBSCRIBER_ABSENT = 20,
    QORIX_CAUSE_CALL_REJECTED = 21,
    QORIX_CAUSE_NUMBER_CHANGED = 22,
    QORIX_CAUSE_REDIRECTION_TO_NEW_DESTINATION = 23,
    QORIX_CAUSE_EXCHANGE_ROUTING_ERROR = 25,
    QORIX_CAUSE_DESTINATION_OUT_OF_ORDER = 27,
    QORIX_CAUSE_INVALID_NUMBER_FORMAT = 28,
    QORIX_CAUSE_FACILITY_REJECTED = 29,
    QORIX_CAUSE_RESPONSE_TO_STATUS_ENQUIRY = 30,
    QORIX_CAUSE_NORMAL_UNSPECIFIED = 31,
    QORIX_CAUSE_NORMAL_CIRCUIT_CONGESTION = 34,
    QORIX_CAUSE_NETWORK_OUT_OF_ORDER = 38,
    QORIX_CAUSE_NORMAL_TEMPORARY_FAILURE = 41,
    QORIX_CAUSE_SWITCH_CONGESTION = 42,
    QORIX_CAUSE_ACCESS_INFO_DISCARDED = 43,
    QORIX_CAUSE_REQUESTED_CHAN_UNAVAIL = 44,
    QORIX_CAUSE_PRE_EMPTED = 45,
    QORIX_CAUSE_FACILITY_NOT_SUBSCRIBED = 50,
    QORIX_CAUSE_OUTGOING_CALL_BARRED = 52,
    QORIX_CAUSE_INCOMING_CALL_BARRED = 54,
    QORIX_CAUSE_BEARERCAPABILITY_NOTAUTH = 57,
    QORIX_CAUSE_BEARERCAPABILITY_NOTAVAIL = 58,
    QORIX_CAUSE_SERVICE_UNAVAILABLE = 63,
    QORIX_CAUSE_BEARERCAPABILITY_NOTIMPL = 65,
    QORIX_CAUSE_CHAN_NOT_IMPLEMENTED = 66,
    QORIX_CAUSE_FACILITY_NOT_IMPLEMENTED = 69,
    QORIX_CAUSE_SERVICE_NOT_IMPLEMENTED = 79,
    QORIX_CAUSE_INVALID_CALL_REFERENCE = 81,
    QORIX_CAUSE_INCOMPATIBLE_DESTINATION = 88,
    QORIX_CAUSE_INVALID_MSG_UNSPECIFIED = 95,
    QORIX_CAUSE_MANDATORY_IE_MISSING = 96,
    QORIX_CAUSE_MESSAGE_TYPE_NONEXIST = 97,
    QORIX_CAUSE_WRONG_MESSAGE = 98,
    QORIX_CAUSE_IE_NONEXIST = 99,
    QORIX_CAUSE_INVALID_IE_CONTENTS = 100,
    QORIX_CAUSE_WRONG_CALL_STATE = 101,
    QORIX_CAUSE_RECOVERY_ON_TIMER_EXPIRE = 102,
    QORIX_CAUSE_MANDATORY_IE_LENGTH_ERROR = 103,
    QORIX_CAUSE_PROTOCOL_ERROR = 111,
    QORIX_CAUSE_INTERWORKING = 127,
} qorix_call_cause_t;

typedef enum {
    QORIX_CALL_DIRECTION_INBOUND = 0,
    QORIX_CALL_DIRECTION_OUTBOUND = 1,
} qorix_call_direction_t;

/* Opaque host objects. */
typedef struct qorix_memory_pool qorix_memory_pool_t;
typedef struct qorix_core_session qorix_core_session_t;
typedef struct qorix_channel qorix_channel_t;
typedef struct qorix_event qorix_event_t;
typedef struct qorix_loadable_module_interface qorix_loadable_module_interface_t;

/* Times of one call leg; 0 for an event that did not happen. */
typedef struct qorix_channel_timetable {
    qorix_time_t created;
    qorix_time_t progress;
    qorix_time_t answered;
    qorix_time_t hungup;
    struct qorix_channel_timetable *next;
} qorix_channel_timetable_t;

/* Who a call leg is from and to. Every text may be absent. */
typedef struct qorix_caller_profile {
    const char *network_addr;
    /* name of the endpoint module that created the leg */
    const char *source;
    const char *caller_id_number;
    const char *destination_number;
    /* the leg's current timetable, and the one it had before a transfer */
    qorix_channel_timetable_t *times;
    qorix_channel_timetable_t *old_times;
    const char *caller_id_name;
} qorix_caller_profile_t;

/* Output of a console command: write_function appends formatted text to the reply. */
typedef struct qorix_stream_handle qorix_stream_handle_t;
typedef qorix_status_t (*qorix_stream_handle_write_function_t)(qorix_stream_handle_t *handle,
                                                               const char *fmt, ...)
    QORIX_PRINTF(2, 3);
struct qorix_stream_handle {
    qorix_stream_handle_write_function_t write_function;
    void *data;
    qorix_size_t data_len;
    qorix_size_t data_size;
};

typedef enum {
    QORIX_ENDPOINT_INTERFACE = 0,
    QORIX_TIMER_INTERFACE = 1,
    QORIX_DIALPLAN_INTERFACE = 2,
    QORIX_CODEC_INTERFACE = 3,
    QORIX_APPLICATION_INTERFACE = 4,
    QORIX_API_INTERFACE = 5,
} qorix_module_interface_name_t;

typedef qorix_status_t (*qorix_api_function_t)(const char *cmd, qorix_core_session_t *session,
                                               qorix_stream_handle_t *stream);
typedef void (*qorix_application_function_t)(qorix_core_session_t *session, const char *data);

/* A console command. The module fills the first four fields; the rest belong to the host. */
typedef struct qorix_api_interface {
    const char *interface_name;
    const char *desc;
    qorix_api_function_t function;
    const char *syntax;
    struct qorix_api_interface *next;
} qorix_api_interface_t;

/* Application flags. */
#define SAF_NONE 0
#define SAF_SUPPORT_NOMEDIA (1 << 0)
#define SAF_ROUTING_EXEC (1 << 1)

/* A dialplan application. The module fills the first six fields; the rest belong to the host. */
typedef struct qorix_application_interface {
    const char *interface_name;
    qorix_application_function_t application_function;
    const char *long_desc;
    const char *short_desc;
    const char *syntax;
    uint32_t flags;
    struct qorix_application_interface *next;
} qorix_application_interface_t;

typedef qorix_status_t (*qorix_state_handler_t)(qorix_core_session_t *session);

typedef struct qorix_state_handler_table {
    qorix_state_handler_t on_init;
    qorix_state_handler_t on_routing;
    qorix_state_handler_t on_execute;
    qorix_state_handler_t on_hangup;
    qorix_state_handler_t on_exchange_media;
    qorix_state_handler_t on_soft_execute;
    qorix_state_handler_t on_consume_media;
    qorix_state_handler_t on_hibernate;
    qorix_state_handler_t on_reset;
    qorix_state_handler_t on_park;
    qorix_state_handler_t on_reporting;
    qorix_state_handler_t on_destroy;
    int flags;
} qorix_state_handler_table_t;

typedef qorix_status_t (*qorix_module_load_t)(qorix_loadable_module_interface_t **module_interface,
                                              qorix_memory_pool_t *pool);
typedef qorix_status_t (*qorix_module_runtime_t)(void);
typedef qorix_status_t (*qorix_module_shutdown_t)(void);

#define SMODF_NONE 0

/* The table a module exports as <name>_module_interface. */
typedef struct qorix_loadable_module_function_table {
    int qorix_api_version;
    qorix_module_load_t load;
    qorix_module_shutdown_t shutdown;
    qorix_module_runtime_t runtime;
    uint32_t flags;
} qorix_loadable_module_function_table_t;

/* A configuration element: `child` is its first child, `ordered` the next sibling in document
 * order, `next` the next sibling of the same name. */
typedef struct qorix_xml *qorix_xml_t;
struct qorix_xml {
    const char *name;
    const char **attr; /* name, value, name, value, ..., NULL */
    const char *txt;
    qorix_xml_t next;
    qorix_xml_t child;
    qorix_xml_t ordered;
    qorix_xml_t parent;
    int line;
};

/* Module loading and registration. */
QORIX_API qorix_loadable_module_interface_t *
qorix_loadable_module_create_module_interface(qorix_memory_pool_t *pool,
                                              const char *name) QORIX_NOEXCEPT;
QORIX_API void *
qorix_loadable_module_create_interface(qorix_loadable_module_interface_t *module,
                                       qorix_module_interface_name_t kind) QORIX_NOEXCEPT;
QORIX_API qorix_status_t qorix_console_set_complete(const char *string) QORIX_NOEXCEPT;
QORIX_API int qorix_core_add_state_handler(const qorix_state_handler_table_t *table) QORIX_NOEXCEPT;
QORIX_API void
qorix_core_remove_state_handler(const qorix_state_handler_table_t *table) QORIX_NOEXCEPT;

/* Sessions and channels. */
QORIX_API qorix_channel_t *
qorix_core_session_get_channel(qorix_core_session_t *session) QORIX_NOEXCEPT;
QORIX_API qorix_caller_profile_t *
qorix_channel_get_caller_profile(qorix_channel_t *channel) QORIX_NOEXCEPT;
QORIX_API qorix_caller_profile_t *
qorix_channel_get_originatee_caller_profile(qorix_channel_t *channel) QORIX_NOEXCEPT;
QORIX_API qorix_call_direction_t qorix_channel_direction(qorix_channel_t *channel) QORIX_NOEXCEPT;
QORIX_API qorix_channel_timetable_t *
qorix_channel_get_timetable(qorix_channel_t *channel) QORIX_NOEXCEPT;
QORIX_API qorix_call_cause_t qorix_channel_get_cause_q850(qorix_channel_t *channel) QORIX_NOEXCEPT;
/* The Q.850 cause of a name such as "USER_BUSY"; QORIX_CAUSE_NONE for an unknown name. */
QORIX_API qorix_call_cause_t qorix_channel_str2cause(const char *name) QORIX_NOEXCEPT;

/* The value of a channel variable as a copy in the call's pool (dup true), or NULL. */
QORIX_API const char *qorix_channel_get_variable_dup(qorix_channel_t *channel, const char *name,
                                                     qorix_bool_t dup, int idx) QORIX_NOEXCEPT;
/* Sets a variable; a NULL value removes it. */
QORIX_API qorix_status_t
qorix_channel_set_variable_var_check(qorix_channel_t *channel, const char *name, const char *value,
                                     qorix_bool_t var_check) QORIX_NOEXCEPT;

/* Configuration documents. */
QORIX_API qorix_xml_t qorix_xml_open_cfg(const char *file_path, qorix_xml_t *node,
                                         qorix_event_t *params) QORIX_NOEXCEPT;
QORIX_API qorix_xml_t qorix_xml_child(qorix_xml_t xml, const char *name) QORIX_NOEXCEPT;
/* The value of an attribute, "" when absent. */
QORIX_API const char *qorix_xml_attr_soft(qorix_xml_t xml, const char *attr) QORIX_NOEXCEPT;
/* The name of the element's attribute at index (0, 1, ... in document order); NULL past the
 * last one. */
QORIX_API const char *qorix_xml_attr_name(qorix_xml_t xml, int index) QORIX_NOEXCEPT;
/* The path of the file the element's document was read from, as it was opened
 * ("conf/osp.conf"); "" for a document parsed from a text. */
QORIX_API const char *qorix_xml_file_path(qorix_xml_t xml) QORIX_NOEXCEPT;
QORIX_API void qorix_xml_free(qorix_xml_t xml) QORIX_NOEXCEPT;

/* Memory: zero-filled pool memory that lives as long as its pool, or NULL. */
QORIX_API void *qorix_core_perform_alloc(qorix_memory_pool_t *pool, qorix_size_t size,
                                         const char *file, const char *func,
                                         int line) QORIX_NOEXCEPT;
QORIX_API char *qorix_core_perform_strdup(qorix_memory_pool_t *pool, const char *todup,
                                          const char *file, const char *func,
                                          int line) QORIX_NOEXCEPT;
QORIX_API char *qorix_core_perform_session_strdup(qorix_core_session_t *session, const char *todup,
                                                  const char *file, const char *func,
                                                  int line) QORIX_NOEXCEPT;
#define qorix_core_alloc(pool, size)                                                               \
    qorix_core_perform_alloc(pool, size, __FILE__, __func__, __LINE__)
#define qorix_core_strdup(pool, todup)                                                             \
    qorix_core_perform_strdup(pool, todup, __FILE__, __func__, __LINE__)
#define qorix_core_session_strdup(session, todup)                                                  \
    qorix_core_perform_session_strdup(session, todup, __FILE__, __func__, __LINE__)

/* Logging. */
QORIX_API void qorix_log_printf(qorix_text_channel_t channel, const char *file, const char *func,
                                int line, const char *userdata, qorix_log_level_t level,
                                const char *fmt, ...) QORIX_NOEXCEPT QORIX_PRINTF(7, 8);
/* Lines delivered at that level since the program started (those the level filter dropped are
 * not counted): a module's configuration check counts what its load warned of with it. */
QORIX_API unsigned long qorix_log_count(qorix_log_level_t level) QORIX_NOEXCEPT;

/* Text. */
/* Splits buf in place at delim into at most arraylen parts; returns their count. With a blank
 * as separator, runs of blanks count as one and blanks at either end are dropped. The last part
 * holds the rest of the text. */
QORIX_API unsigned int qorix_separate_string(char *buf, char delim, char **array,
                                             qorix_size_t arraylen) QORIX_NOEXCEPT;
/* Copies at most size - 1 characters and terminates; returns dst. */
QORIX_API char *qorix_copy_string(char *dst, const char *src, qorix_size_t size) QORIX_NOEXCEPT;
QORIX_API int qorix_snprintf(char *buf, qorix_size_t len, const char *fmt, ...) QORIX_NOEXCEPT
    QORIX_PRINTF(3, 4);
/* An optional sign, digits, and at most one '.' among them. */
QORIX_API qorix_bool_t qorix_is_number(const char *str) QORIX_NOEXCEPT;
/* The host's truth rule: a truth word, or a number whose integer part is not 0. */
QORIX_API qorix_bool_t qorix_true(const char *expr) QORIX_NOEXCEPT;

QORIX_END_EXTERN_C

#endif
