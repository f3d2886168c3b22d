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

/* What an operator sees of a provider while calls run, and what it may do: plain records the
 * toolkit fills, read at any time from any thread without stopping a call. */

#define OSPTK_URL_SIZE 1024      /* a service point's URL as shown, its end cut to fit */
#define OSPTK_REASON_SIZE 512    /* a failure's reason, its end cut to fit */
#define OSPTK_LATENCY_BUCKETS 18 /* lookup latency buckets, the last one +Inf */

/* A service point's state. */
enum { OSPTK_SP_UP = 0, OSPTK_SP_DOWN = 1, OSPTK_SP_DRAINED = 2 };

/* What the spool read returns when its database cannot be read (a line says why). */
enum { OSPTK_ERR_SPOOL_UNREADABLE = 15010 };
enum { OSPTK_ERR_SPOOL_NOT_KEPT = 15020 }; /* a report no server took, the spool not keeping it */

typedef struct osptk_service_point_info {
    char url[OSPTK_URL_SIZE]; /* a password in it shown as "***" */
    int is_server;            /* 0 for a route table (file:), which is never down */
    int state;                /* OSPTK_SP_UP, _DOWN or _DRAINED (drained wins over down) */
    int down;                 /* down, drained or not */
    /* While down: since when (milliseconds since the epoch, UTC), in how many milliseconds its
     * next probe is due (0: due now), and the failure that put it down or came since. */
    int64_t down_since_ms;
    int64_t next_probe_in_ms;
    int last_error;
    char last_reason[OSPTK_REASON_SIZE];
    /* Since the provider was made: attempts that the service point answered (a refusal
     * included) and attempts that failed, lookups and usage indications alike; usage
     * indications it took (from the spool too). */
    OSPTUINT64 successes;
    OSPTUINT64 failures;
    OSPTUINT64 reports_delivered;
    /* Authorisation attempts made at it and how long each took: the count per bucket (not
     * cumulative), each bucket's upper bound in seconds (the last is +Inf), their sum. */
    OSPTUINT64 lookups;
    OSPTUINT64 lookup_us_sum;
    OSPTUINT64 lookup_buckets[OSPTK_LATENCY_BUCKETS];
    double lookup_le_seconds[OSPTK_LATENCY_BUCKETS];
} osptk_service_point_info;

/* The provider's service points in list order: the first size of them into out, and their
 * number into *count. 0, OSPC_ERR_PROV_INVALID_HANDLE or OSPC_ERR_PROV_BAD_ARGS. */
OSPTK_EXT_API int osptk_service_points(OSPTPROVHANDLE provider, osptk_service_point_info *out,
                                       unsigned size, unsigned *count);

/* Drained (drained 1) a service point gets no new authorisation request, as if it were down,
 * and when every one is drained a lookup fails at once (13090) with a line saying so; usage
 * indications of transactions it authorised still go to it. drained 0 takes it back. url is as
 * the provider was given it, or as shown (password "***"); every service point of that URL is
 * changed. 0, OSPC_ERR_PROV_BAD_URL when the provider has none of that URL,
 * OSPC_ERR_PROV_INVALID_HANDLE or OSPC_ERR_PROV_BAD_ARGS. */
OSPTK_EXT_API int osptk_drain_service_point(OSPTPROVHANDLE provider, const char *url, int drained);

/* What waits in the provider's usage spool for one of its servers (the issuer). */
typedef struct osptk_spool_issuer_info {
    char issuer[OSPTK_URL_SIZE]; /* a password in it shown as "***" */
    long waiting;
    int64_t oldest_age_s; /* age of the oldest one waiting in seconds, -1 when none waits */
    long dead_letters;
} osptk_spool_issuer_info;

/* Read from the spool's database now, off the call path: one record per distinct server URL of
 * the provider, in list order, the first size into out and their number into *count. 0,
 * OSPC_ERR_TRAN_NOT_IMPLEMENTED when the provider has no spool (no server, or a spool folder
 * refused), OSPTK_ERR_SPOOL_UNREADABLE, OSPC_ERR_PROV_INVALID_HANDLE or OSPC_ERR_PROV_BAD_ARGS. */
OSPTK_EXT_API int osptk_spool_issuers(OSPTPROVHANDLE provider, osptk_spool_issuer_info *out,
                                      unsigned size, unsigned *count);

/* What waits in the provider's usage spool for URLs that no live provider of the process lists,
 * so that no one here delivers it: one record per such URL (dead_letters 0), in the order of the
 * URLs, the first size into out and their number into *count. Returns as osptk_spool_issuers. */
OSPTK_EXT_API int osptk_spool_orphans(OSPTPROVHANDLE provider, osptk_spool_issuer_info *out,
                                      unsigned size, unsigned *count);

#ifdef __cplusplus
}
#endif

#endif
