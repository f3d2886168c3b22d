/* The error numbers of the network transport, part of the toolkit's public interface beside the
 * OSPC_ERR_* of osptk.h: what went wrong with the last attempt when every service point of a
 * provider failed in every round (http-retry-limit). OSPPTransactionRequestAuthorisation
 * returns them; OSPPTransactionReportUsage only for a usage indication never sent
 * (OSPC_ERR_COMM_TOO_LARGE) or one its provider has no usage spool to keep.
 * osptk_service_point_info.last_error holds them and osptk_error_text gives their words. Before
 * a call returns one, the toolkit's log sink has had a line naming the service point and the
 * reason (docs/errors.md, docs/wire.md). */
#ifndef OSPTK_COMM_ERRORS_H
#define OSPTK_COMM_ERRORS_H

enum {
    OSPC_ERR_COMM_NO_CONNECTION = 14010, /* connection refused or unreachable, name not found */
    OSPC_ERR_COMM_TIMEOUT = 14020,       /* no whole answer within http-timeout */
    OSPC_ERR_COMM_TLS = 14030,           /* TLS handshake failed or certificate not verified */
    OSPC_ERR_COMM_BROKEN = 14040,        /* the connection broke before a whole answer came */
    OSPC_ERR_COMM_HTTP_STATUS = 14050,   /* an HTTP status other than success */
    OSPC_ERR_COMM_BAD_MESSAGE = 14060,   /* the answer is not a well-formed message expected */
    OSPC_ERR_COMM_TOO_LARGE = 14070      /* the message is over the wire's limit: never sent */
};

#endif
