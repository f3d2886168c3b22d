/* The toolkit's extensions beside the OSPP* interface: what a program that runs calls through
 * the toolkit may watch. C linkage, like the rest of the toolkit's interface. */
#ifndef OSPTK_EXTENSIONS_H
#define OSPTK_EXTENSIONS_H

#include <stddef.h>

#include "platform/osptk.h"

#define OSPTK_EXT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the reporting thread, after a transport accepted a usage indication, with the
 * transaction's id and the usage record as one line of JSON (the format of the usage file,
 * without its line end). */
typedef void (*osptk_usage_observer_t)(void *ctx, OSPTUINT64 transaction_id, const char *record,
                                       size_t length);

/* NULL removes the observer. Set it before calls start. */
OSPTK_EXT_API void osptk_set_usage_observer(osptk_usage_observer_t observer, void *ctx);

/* Transactions alive in the toolkit: a program checks that finished calls left none behind. */
OSPTK_EXT_API int osptk_live_transactions(void);

/* Usage indications waiting in the usage spools of the live providers for a server to take
 * them (docs/wire.md, "The usage spool"). */
OSPTK_EXT_API long osptk_spool_waiting(void);

/* Unloading: every exchange with a server in flight ends at once and every later one fails
 * without being made (a lookup with a communication error, a report into the usage spool), so
 * that the calls inside the toolkit return promptly whatever the retry settings. Providers and
 * transactions stay until OSPPProviderDelete and OSPPCleanup, which do the same. */
OSPTK_EXT_API void osptk_abandon_exchanges(void);

/* A configuration check of a provider: each of its http:// and https:// service point URLs has
 * a host and a port from 1 to 65535 when one is given; the usage file of each route table can be
 * written (the file, or its folder while it is missing; nothing is written); the usage spool
 * folder of a provider with servers is usable ($OSPTK_SPOOL_DIR: there or makeable, this user's,
 * mode 0700); its local and CA certificates are valid now and for 30 days more. With probe
 * non-zero, every server is also connected to (TCP, and for https the TLS handshake with the
 * provider's key material, the server verified as for a message), within http-timeout; no
 * message is sent. Each problem is one OSPTK_LOG_WARNING line of the log below; a server that
 * answered is one OSPTK_LOG_INFO line. Returns the number of problems, or -1 for a handle that
 * is not a provider. Safe while calls run. */
OSPTK_EXT_API int osptk_check_provider(OSPTPROVHANDLE provider, int probe);

/* Levels of the toolkit's lines, the numbers of syslog (and of the Qorix host's log). */
enum {
    OSPTK_LOG_ERROR = 3,   /* an operation failed: its OSPP* call returns an error */
    OSPTK_LOG_WARNING = 4, /* something failed that the toolkit worked round */
    OSPTK_LOG_INFO = 6
};

/* Where the toolkit says what failed and why: a service point that could not be reached and why
 * (with which TLS check), a route table that cannot be read (file and line), a usage file that
 * cannot be written (file and the system's reason). Each line is one line, without its end, and
 * starts with "osptk: "; control characters in it are escaped. No key material is ever in one.
 * Called on the thread that met the failure; the sink must not call back into the toolkit.
 * Without a sink, nothing is said. NULL removes it. Set it before providers are made. */
typedef void (*osptk_log_sink_t)(void *ctx, int level, const char *line, size_t length);
OSPTK_EXT_API void osptk_set_log_sink(osptk_log_sink_t sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
