/*
 * The OSP toolkit's C interface (libosptk.so.4): providers, transactions, the authorisation
 * request, the destination list and the usage report. The module calls it through this file
 * (its platform/osptk.h); a host build includes it as <osptk.h> from the folder that
 * `pkg-config --cflags osptk` names, beside comm_errors.h and osptk_extensions.h.
 *
 * What holds for every call below unless its comment says otherwise:
 * - It returns 0 (OSPC_ERR_NO_ERROR) on success or an error number: the OSPC_ERR_* here, those of
 *   comm_errors.h and osptk_extensions.h, or a number a server or route table answered with
 *   (docs/errors.md; osptk_error_text gives the words). A refused call changes nothing.
 * - Texts handed in are NUL-terminated and copied before the call returns: the caller keeps
 *   ownership and may free or reuse them at once. NULL stands for a text not given.
 * - Texts handed out go into the caller's buffer of the size given in bytes, the end cut to fit
 *   and always terminated; a size of 0 leaves the buffer untouched (it may then be NULL).
 * - A handle is one an earlier call made and that was not deleted since; any other is refused
 *   with OSPC_ERR_PROV_INVALID_HANDLE or OSPC_ERR_TRAN_INVALID_HANDLE.
 * - Calls are safe from any thread at once, also on the same transaction; none takes a lock of
 *   the caller's. No C++ exception leaves a call: out of memory is OSPC_ERR_NO_MEMORY.
 */
#ifndef OSPTK_OSPTK_H
#define OSPTK_OSPTK_H

#include <stdint.h>

#ifdef __cplusplus
#define OSPT_NOEXCEPT noexcept
/* An enum that carries numbers from outside as they are: in C++ it holds every int, as a C enum
 * object does, so no value read into it is out of its range. */
#define OSPT_ANY_INT : int
extern "C" {
#else
#define OSPT_NOEXCEPT
#define OSPT_ANY_INT
#endif

#define OSPT_API __attribute__((visibility("default")))

typedef int OSPTBOOL;
typedef uint64_t OSPTUINT64;
/* Seconds since the epoch, or a duration in seconds. */
typedef int64_t OSPTTIME;

/* Handles: positive, but not small (a reuse counter sits in the upper bits); -1 is none. */
typedef int32_t OSPTPROVHANDLE;
typedef int32_t OSPTTRANHANDLE;
#define OSPC_INVALID_HANDLE (-1)

/* Error numbers. */
enum {
    OSPC_ERR_NO_ERROR = 0,
    OSPC_ERR_NO_MEMORY = 10001,            /* the toolkit ran out of memory */
    OSPC_ERR_OSPINIT_HARDWARE = 10010,     /* crypto hardware cannot be enabled */
    OSPC_ERR_OSPINIT_STATE = 10020,        /* toolkit not initialised */
    OSPC_ERR_BASE64_BAD_ARGS = 10110,      /* missing text or buffer */
    OSPC_ERR_BASE64_BUFFER_SMALL = 10120,  /* decoded data does not fit the buffer */
    OSPC_ERR_BASE64_BAD_INPUT = 10130,     /* not Base64 text */
    OSPC_ERR_PROV_BAD_ARGS = 12010,        /* missing argument */
    OSPC_ERR_PROV_BAD_SPNUMBER = 12020,    /* not 1 to 8 service points */
    OSPC_ERR_PROV_BAD_URL = 12030,         /* a service point with an unknown scheme */
    OSPC_ERR_PROV_BAD_SETTING = 12040,     /* an HTTP or SSL number out of range */
    OSPC_ERR_PROV_BAD_KEY = 12050,         /* private key that cannot be parsed */
    OSPC_ERR_PROV_BAD_CERT = 12060,        /* certificate that cannot be parsed */
    OSPC_ERR_PROV_KEY_MISMATCH = 12065,    /* local certificate not of the private key */
    OSPC_ERR_PROV_NO_TLS_MATERIAL = 12070, /* https service point without all key material */
    OSPC_ERR_PROV_NO_ROOM = 12080,         /* provider table full */
    OSPC_ERR_PROV_INVALID_HANDLE = 12090,
    OSPC_ERR_PROV_BAD_ROUTE_TABLE = 12100, /* route table missing or malformed */
    OSPC_ERR_TRAN_BAD_ARGS = 13010,
    OSPC_ERR_TRAN_NO_ROOM = 13020, /* transaction table full */
    OSPC_ERR_TRAN_INVALID_HANDLE = 13030,
    OSPC_ERR_TRAN_BAD_STATE = 13040,      /* operation out of order */
    OSPC_ERR_TRAN_NO_DESTINATION = 13050, /* past the end of the destination list */
    OSPC_ERR_TRAN_BAD_VALUE = 13060,
    OSPC_ERR_TRAN_BUFFER_SMALL = 13070,
    OSPC_ERR_TRAN_REQUEST_REFUSED = 13080, /* the server refused the request */
    OSPC_ERR_TRAN_NOT_IMPLEMENTED = 13090, /* no transport for the service point */
};

/* Route tables and servers may name any protocol number; it is handed out as it came. */
typedef enum OSPT_ANY_INT {
    OSPC_PROTNAME_UNKNOWN = -16,
    OSPC_PROTNAME_UNDEFINED = -15,
    OSPC_PROTNAME_SIP = 0,
    OSPC_PROTNAME_Q931 = 1,
    OSPC_PROTNAME_LRQ = 2,
    OSPC_PROTNAME_IAX = 3,
    OSPC_PROTNAME_T37 = 4,
    OSPC_PROTNAME_T38 = 5,
    OSPC_PROTNAME_SKYPE = 6,
    OSPC_PROTNAME_SMPP = 7,
    OSPC_PROTNAME_XMPP = 8,
    OSPC_PROTNAME_SMS = 9,
    OSPC_PROTNAME_NUMBER = 10,
} OSPE_PROTOCOL_NAME;

typedef enum {
    OSPC_PROTTYPE_SOURCE = 0,
    OSPC_PROTTYPE_DESTINATION = 1,
    OSPC_PROTTYPE_NA = 2,
} OSPE_PROTOCOL_TYPE;

typedef enum {
    OSPC_SERVICE_VOICE = 0,
    OSPC_SERVICE_VIDEO = 1,
    OSPC_SERVICE_DATA = 2,
    OSPC_SERVICE_NPQUERY = 3,
    OSPC_SERVICE_CNAMQUERY = 4,
} OSPE_SERVICE;

typedef enum {
    OSPC_RELEASE_UNKNOWN = -16,
    OSPC_RELEASE_UNDEFINED = -15,
    OSPC_RELEASE_SOURCE = 0,
    OSPC_RELEASE_DESTINATION = 1,
    OSPC_RELEASE_INTERNAL = 2,
} OSPE_RELEASE;

typedef enum {
    OSPC_NFORMAT_E164 = 0,
    OSPC_NFORMAT_DISPLAYNAME = 1,
    OSPC_NFORMAT_URL = 2,
} OSPE_NUMBER_FORMAT;

typedef enum {
    OSPC_SIPHEADER_FROM = 0,
    OSPC_SIPHEADER_TO = 1,
    OSPC_SIPHEADER_PAI = 2,
    OSPC_SIPHEADER_RPID = 3,
    OSPC_SIPHEADER_PCI = 4,
    OSPC_SIPHEADER_NUMBER = 5,
} OSPE_SIP_HEADER;

typedef enum {
    OSPC_OPNAME_SPID = 0,
    OSPC_OPNAME_ALTSPID = 1,
    OSPC_OPNAME_OCN = 2,
    OSPC_OPNAME_SPN = 3,
    OSPC_OPNAME_ALTSPN = 4,
    OSPC_OPNAME_MCC = 5,
    OSPC_OPNAME_MNC = 6,
    OSPC_OPNAME_NUMBER = 7,
} OSPE_OPERATOR_NAME;

typedef enum {
    OSPC_DOSP_UNDEFINED = -15,
    OSPC_DOSP_TRUE = 0,
    OSPC_DOSP_FALSE = 1,
    OSPC_DOSP_UNKNOWN = 2,
} OSPE_DEST_OSPENABLED;

typedef enum {
    OSPC_RSTATE_START = 0,
    OSPC_RSTATE_INTERIM = 1,
    OSPC_RSTATE_REDIRECT = 2,
    OSPC_RSTATE_STOP = 3,
} OSPE_ROLE_STATE;

typedef enum {
    OSPC_RFORMAT_OSP = 0,
} OSPE_ROLE_FORMAT;

typedef enum {
    OSPC_RVENDOR_QORIX = 7,
} OSPE_ROLE_VENDOR;

typedef enum {
    OSPC_CODEC_SOURCE = 0,
    OSPC_CODEC_DESTINATION = 1,
} OSPE_CODEC_TYPE;

typedef enum {
    OSPC_SMETRIC_RTP = 0,
    OSPC_SMETRIC_RTCP = 1,
} OSPE_STATS_METRIC;

typedef enum {
    OSPC_SDIR_SRCREP = 0,
    OSPC_SDIR_DESTREP = 1,
} OSPE_STATS_DIRECTION;

/* The reason a destination failed: a Q.850 cause value. */
typedef int OSPEFAILREASON;

typedef struct {
    unsigned char *PrivateKeyData;
    uint32_t PrivateKeyLength;
} OSPTPRIVATEKEY;

typedef struct {
    unsigned char *CertData;
    uint32_t CertDataLength;
} OSPT_CERT;

typedef struct {
    unsigned CallIdLen;
    unsigned char *CallIdVal;
} OSPT_CALL_ID;

/* The context of a transaction; valid until the transaction is deleted. */
typedef struct {
    OSPTUINT64 TransactionID;
} OSPTTRANS;

/* Library. */
/* Makes the toolkit ready; every provider call before it fails with OSPC_ERR_OSPINIT_STATE.
 * hardware: non-zero to use crypto hardware, which this toolkit has none of: then
 * OSPC_ERR_OSPINIT_HARDWARE and the toolkit stays uninitialised, so call again with 0. A second
 * call while initialised returns 0 and changes nothing. */
OSPT_API int OSPPInit(OSPTBOOL hardware) OSPT_NOEXCEPT;
/* Deletes every provider and transaction (exchanges in flight on other threads end at once, as
 * at OSPPProviderDelete), closes the route tables' usage files and leaves the toolkit
 * uninitialised; OSPPInit may follow. Always 0. */
OSPT_API int OSPPCleanup(void) OSPT_NOEXCEPT;
/* Decodes Base64 text (a key or certificate as osp.conf holds it) into bytes; works before
 * OSPPInit too.
 * encoded: the text, encodedlen characters of it (no terminator needed).
 * decoded: the caller's buffer, *decodedlen bytes long on entry; *decodedlen is the number of
 *   bytes written on return.
 * OSPC_ERR_BASE64_BAD_ARGS for a NULL pointer, OSPC_ERR_BASE64_BAD_INPUT for text that is not
 * Base64, OSPC_ERR_BASE64_BUFFER_SMALL when the bytes do not fit; on error the buffer and
 * *decodedlen are left as they were. */
OSPT_API int OSPPBase64Decode(const char *encoded, unsigned encodedlen, unsigned char *decoded,
                              unsigned *decodedlen) OSPT_NOEXCEPT;

/* Providers. */
/* Makes a provider: the service points a transaction's requests and reports go to, in order,
 * with the key material and HTTP settings they are reached with. Everything is checked first;
 * each refusal is one OSPTK_LOG_WARNING line through the log sink of osptk_extensions.h naming
 * what and why, and makes no provider. Every pointer argument is read during the call only.
 * spnumber, spurls: 1 to 8 service point URLs (else OSPC_ERR_PROV_BAD_SPNUMBER), each "file:"
 *   and a route table's path (read now: OSPC_ERR_PROV_BAD_ROUTE_TABLE when it cannot be),
 *   "http://" or "https://" and a server (OSPC_ERR_PROV_BAD_URL for any other scheme). A
 *   password in a URL is never shown in a line.
 * msgcounts: NULL, or spnumber message counts, one per service point; kept, not used.
 * auditurl: NULL or the URL of an audit server; kept, not used.
 * privatekey, localcert: the DER bytes of this side's TLS key and certificate, or NULL or of
 *   length 0 when not given (OSPC_ERR_PROV_BAD_KEY, _BAD_CERT or _KEY_MISMATCH when they do not
 *   parse or do not belong together). cacertnumber, cacerts: that many DER certificates of the
 *   servers' CAs, each non-NULL. An https:// service point needs all three
 *   (OSPC_ERR_PROV_NO_TLS_MATERIAL otherwise); without one they are not used.
 * localvalidation: kept, not used (the tokens of an answer are not checked here).
 * ssllifetime: seconds a TLS session is reused; 0 or less, never.
 * httpmaxconnections: 1 to 1000 connections at once to the provider's servers.
 * httppersistence: seconds an idle connection is kept for the next request; 0 or less, none.
 * httpretrydelay: 0 to 10 seconds waited between two rounds over the service points.
 * httpretrylimit: 0 to 100 rounds after the first before a request fails.
 * httptimeout: 200 to 60000 milliseconds for one attempt's whole answer. A setting out of its
 *   range is OSPC_ERR_PROV_BAD_SETTING.
 * customerid, deviceid: NULL or texts kept with the provider; not sent.
 * provider: where the new handle goes (OSPC_ERR_PROV_BAD_ARGS when NULL); written only on
 *   success. OSPC_ERR_PROV_NO_ROOM when 64 providers are alive. */
OSPT_API int OSPPProviderNew(unsigned spnumber, const char **spurls, const unsigned long *msgcounts,
                             const char *auditurl, const OSPTPRIVATEKEY *privatekey,
                             const OSPT_CERT *localcert, unsigned cacertnumber,
                             const OSPT_CERT **cacerts, int localvalidation, int ssllifetime,
                             int httpmaxconnections, int httppersistence, int httpretrydelay,
                             int httpretrylimit, int httptimeout, const char *customerid,
                             const char *deviceid, OSPTPROVHANDLE *provider) OSPT_NOEXCEPT;
/* Deletes a provider and every transaction made on it. Nothing in flight is waited for: an
 * exchange running on another thread ends at once (a lookup fails, a report goes into the usage
 * spool) and its call returns soon after. timelimit: seconds the caller would wait; not used,
 * since nothing waits. */
OSPT_API int OSPPProviderDelete(OSPTPROVHANDLE provider, int timelimit) OSPT_NOEXCEPT;

/* Transactions. */
/* Makes a transaction on provider: one call's request, destinations and report, in that order.
 * transaction: where its handle goes (OSPC_ERR_TRAN_BAD_ARGS when NULL), written only on
 * success. OSPC_ERR_TRAN_NO_ROOM when 65,536 transactions are alive. */
OSPT_API int OSPPTransactionNew(OSPTPROVHANDLE provider, OSPTTRANHANDLE *transaction) OSPT_NOEXCEPT;
/* Deletes a transaction; its handle is never valid again. A call on it still running on another
 * thread finishes first with what it holds. */
OSPT_API int OSPPTransactionDelete(OSPTTRANHANDLE transaction) OSPT_NOEXCEPT;
/* The context of an authorised transaction (its OSP transaction id), or NULL: for a handle not
 * valid, or before an authorisation succeeded (OSPC_ERR_TRAN_BAD_STATE). error: NULL, or where
 * the error number goes (0 with a context). The record is the toolkit's: read it, never free it;
 * it is valid until the transaction is deleted. */
OSPT_API OSPTTRANS *OSPPTransactionGetContext(OSPTTRANHANDLE transaction, int *error) OSPT_NOEXCEPT;

/* The authorisation request. Each setter below stores its values in the request, replacing those
 * of an earlier call; after OSPPTransactionRequestAuthorisation they fail with
 * OSPC_ERR_TRAN_BAD_STATE. */
/* srcnid, destnid: the network ids of the source and of the destination wanted, or NULL. */
OSPT_API int OSPPTransactionSetNetworkIds(OSPTTRANHANDLE transaction, const char *srcnid,
                                          const char *destnid) OSPT_NOEXCEPT;
/* type: OSPC_PROTTYPE_SOURCE, _DESTINATION or _NA, the slot set (OSPC_ERR_TRAN_BAD_VALUE for
 * another); protocol: any number, sent as given. */
OSPT_API int OSPPTransactionSetProtocol(OSPTTRANHANDLE transaction, OSPE_PROTOCOL_TYPE type,
                                        OSPE_PROTOCOL_NAME protocol) OSPT_NOEXCEPT;
/* The called number's portability: nprn its routing number, npcic its carrier code (each NULL
 * when not known), npdi non-zero when the number was looked up. */
OSPT_API int OSPPTransactionSetNumberPortability(OSPTTRANHANDLE transaction, const char *nprn,
                                                 const char *npcic, int npdi) OSPT_NOEXCEPT;
/* A header of the inbound call's SIP request: header OSPC_SIPHEADER_FROM to _PCI
 * (OSPC_ERR_TRAN_BAD_VALUE for another), format how value is written, value the text or NULL. */
OSPT_API int OSPPTransactionSetSIPHeader(OSPTTRANHANDLE transaction, OSPE_SIP_HEADER header,
                                         OSPE_NUMBER_FORMAT format,
                                         const char *value) OSPT_NOEXCEPT;
/* Who diverted the call: user and host of the Diversion header, each NULL when not known. */
OSPT_API int OSPPTransactionSetDiversion(OSPTTRANHANDLE transaction, const char *user,
                                         const char *host) OSPT_NOEXCEPT;
/* useragent: the calling side's User-Agent text, or NULL. */
OSPT_API int OSPPTransactionSetUserAgent(OSPTTRANHANDLE transaction,
                                         const char *useragent) OSPT_NOEXCEPT;
/* info: a text of the host's own in slot index, 0 to 7 (OSPC_ERR_TRAN_BAD_VALUE for another), or
 * NULL to clear it. */
OSPT_API int OSPPTransactionSetCustomInfo(OSPTTRANHANDLE transaction, unsigned index,
                                          const char *info) OSPT_NOEXCEPT;
/* type: the service asked for; OSPC_SERVICE_VOICE unless set. */
OSPT_API int OSPPTransactionSetServiceType(OSPTTRANHANDLE transaction,
                                           OSPE_SERVICE type) OSPT_NOEXCEPT;
/* Sends the request to the provider's service points in order, failing over as the provider's
 * settings say, and waits for the answer: once per transaction, a failed request included
 * (OSPC_ERR_TRAN_BAD_STATE for a second one).
 * source, sourcedevice: the address of the source and of its device; calling, called: the
 *   numbers, written as callingformat and calledformat say; user: NULL or the calling user.
 * numcallids, callids: that many call ids, each CallIdLen bytes at CallIdVal (copied).
 * preferred: NULL, or destinations the caller prefers, a list ended by NULL.
 * numdest: the number of destinations wanted on entry (not 0, else OSPC_ERR_TRAN_BAD_ARGS, as for
 *   a NULL numdest or call id); the number authorised on return, 0 when the request failed.
 * detaillogsize, detaillog: NULL or set to 0 on return; no detail log is written.
 * Without a server's answer the error of the last attempt (comm_errors.h); a server's refusal
 * its own number or OSPC_ERR_TRAN_REQUEST_REFUSED; OSPC_ERR_TRAN_NOT_IMPLEMENTED when every
 * service point is drained (osptk_drain_service_point). */
OSPT_API int OSPPTransactionRequestAuthorisation(
    OSPTTRANHANDLE transaction, const char *source, const char *sourcedevice, const char *calling,
    OSPE_NUMBER_FORMAT callingformat, const char *called, OSPE_NUMBER_FORMAT calledformat,
    const char *user, unsigned numcallids, OSPT_CALL_ID *callids[], const char *preferred[],
    unsigned *numdest, unsigned *detaillogsize, void *detaillog) OSPT_NOEXCEPT;

/* The destination list of an authorised transaction, walked in order. Both calls below write the
 * destination they move to into the caller's buffers:
 * timestampsize, validafter, validuntil: the validity window's buffers; written empty (no window
 *   is carried).
 * timelimit: NULL, or where the call's time limit in seconds goes (0: none given).
 * callidsize, callid: NULL, or *callidsize set to 0; no call id is carried.
 * calledsize, called; callingsize, calling: the numbers to use towards the destination (the
 *   request's own where the answer gave none).
 * destsize, dest: the destination's address as the answer gave it ("[192.0.2.10]:5060").
 * destdevsize, destdev: the destination device's address, empty when none.
 * tokensize, token: NULL, or *tokensize set to 0; no token is carried.
 * A size above 0 with a NULL buffer is OSPC_ERR_TRAN_BAD_ARGS. */
/* Moves to the first destination: OSPC_ERR_TRAN_BAD_STATE before an authorisation that gave
 * one. */
OSPT_API int OSPPTransactionGetFirstDestination(
    OSPTTRANHANDLE transaction, unsigned timestampsize, char *validafter, char *validuntil,
    unsigned *timelimit, unsigned *callidsize, void *callid, unsigned calledsize, char *called,
    unsigned callingsize, char *calling, unsigned destsize, char *dest, unsigned destdevsize,
    char *destdev, unsigned *tokensize, void *token) OSPT_NOEXCEPT;
/* Records why the destination in use failed (reason: a Q.850 cause, kept for the usage report)
 * and moves to the next: OSPC_ERR_TRAN_NO_DESTINATION past the last one (the reason is kept),
 * OSPC_ERR_TRAN_BAD_STATE before GetFirstDestination. */
OSPT_API int OSPPTransactionGetNextDestination(
    OSPTTRANHANDLE transaction, OSPEFAILREASON reason, unsigned timestampsize, char *validafter,
    char *validuntil, unsigned *timelimit, unsigned *callidsize, void *callid, unsigned calledsize,
    char *called, unsigned callingsize, char *calling, unsigned destsize, char *dest,
    unsigned destdevsize, char *destdev, unsigned *tokensize, void *token) OSPT_NOEXCEPT;
/* The queries below are on the destination in use (OSPC_ERR_TRAN_BAD_STATE before
 * GetFirstDestination); their outputs are written only on success. */
/* enabled: where whether the destination speaks OSP goes (OSPC_DOSP_*); not NULL. */
OSPT_API int OSPPTransactionIsDestOSPEnabled(OSPTTRANHANDLE transaction,
                                             OSPE_DEST_OSPENABLED *enabled) OSPT_NOEXCEPT;
/* protocol: where the destination's signalling protocol goes, as the route table or server gave
 * it (any number); not NULL. */
OSPT_API int OSPPTransactionGetDestProtocol(OSPTTRANHANDLE transaction,
                                            OSPE_PROTOCOL_NAME *protocol) OSPT_NOEXCEPT;
/* size, nid: the destination's network id, empty when none. */
OSPT_API int OSPPTransactionGetDestinationNetworkId(OSPTTRANHANDLE transaction, unsigned size,
                                                    char *nid) OSPT_NOEXCEPT;
/* size, cnam: the calling name the server found, empty when none. */
OSPT_API int OSPPTransactionGetCNAM(OSPTTRANHANDLE transaction, unsigned size,
                                    char *cnam) OSPT_NOEXCEPT;
/* rnsize, rn; cicsize, cic: the routing number and carrier code the server gave, empty when
 * none; npdi: NULL, or where 1 goes when the number was looked up, else 0. */
OSPT_API int OSPPTransactionGetNumberPortabilityParameters(OSPTTRANHANDLE transaction,
                                                           unsigned rnsize, char *rn,
                                                           unsigned cicsize, char *cic,
                                                           int *npdi) OSPT_NOEXCEPT;
/* kind: which operator name, OSPC_OPNAME_SPID to _MNC (OSPC_ERR_TRAN_BAD_VALUE for another);
 * size, name: its text, empty when the server gave none. */
OSPT_API int OSPPTransactionGetOperatorName(OSPTTRANHANDLE transaction, OSPE_OPERATOR_NAME kind,
                                            unsigned size, char *name) OSPT_NOEXCEPT;

/* The usage report. Each setter below stores its values in the usage indication of the
 * transaction, replacing those of an earlier call; after OSPPTransactionReportUsage they fail
 * with OSPC_ERR_TRAN_BAD_STATE. */
/* The role this side reports in: state, format and vendor, sent as given. */
OSPT_API int OSPPTransactionSetRoleInfo(OSPTTRANHANDLE transaction, OSPE_ROLE_STATE state,
                                        OSPE_ROLE_FORMAT format,
                                        OSPE_ROLE_VENDOR vendor) OSPT_NOEXCEPT;
/* reason: why the call failed, a Q.850 cause (0: it did not). */
OSPT_API int OSPPTransactionRecordFailure(OSPTTRANHANDLE transaction,
                                          OSPEFAILREASON reason) OSPT_NOEXCEPT;
/* pdd: the provider's post-dial delay in milliseconds. */
OSPT_API int OSPPTransactionSetProviderPDD(OSPTTRANHANDLE transaction, int pdd) OSPT_NOEXCEPT;
/* addr: a media address ("host:port" or an IP address), or NULL: the source's media, the
 * destination's, and the proxy's ingress and egress signalling, in the four calls below. */
OSPT_API int OSPPTransactionSetSrcAudioAddr(OSPTTRANHANDLE transaction,
                                            const char *addr) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetDestAudioAddr(OSPTTRANHANDLE transaction,
                                             const char *addr) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetProxyIngressAddr(OSPTTRANHANDLE transaction,
                                                const char *addr) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetProxyEgressAddr(OSPTTRANHANDLE transaction,
                                               const char *addr) OSPT_NOEXCEPT;
/* Where a proxy keeps the call's record: host, folder and subfolder, each NULL when not given. */
OSPT_API int OSPPTransactionSetCDRProxy(OSPTTRANHANDLE transaction, const char *host,
                                        const char *folder, const char *subfolder) OSPT_NOEXCEPT;
/* codec: the name of the codec of the source (type OSPC_CODEC_SOURCE) or of the destination
 * (OSPC_CODEC_DESTINATION), or NULL; another type is OSPC_ERR_TRAN_BAD_VALUE. */
OSPT_API int OSPPTransactionSetCodec(OSPTTRANHANDLE transaction, OSPE_CODEC_TYPE type,
                                     const char *codec) OSPT_NOEXCEPT;
/* The RTP or RTCP statistics (metric) the source or the destination reported (direction):
 * octets or packets, -1 when not known. Another metric or direction is OSPC_ERR_TRAN_BAD_VALUE. */
OSPT_API int OSPPTransactionSetOctets(OSPTTRANHANDLE transaction, OSPE_STATS_METRIC metric,
                                      OSPE_STATS_DIRECTION direction, int octets) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetPackets(OSPTTRANHANDLE transaction, OSPE_STATS_METRIC metric,
                                       OSPE_STATS_DIRECTION direction, int packets) OSPT_NOEXCEPT;
/* Sends the usage indication of an authorised transaction, once per transaction, a failed
 * report included (OSPC_ERR_TRAN_BAD_STATE before an authorisation or for a second report): to
 * the route table's usage file, or to the server that authorised it first, then to the
 * provider's other servers. One no server takes goes into the provider's usage spool, which
 * delivers it later: then 0, as when a server took it.
 * duration: seconds the call was answered.
 * start, end, alert, connect: the call's times in seconds since the epoch, 0 for one it did not
 *   reach.
 * pddpresent: non-zero when pdd, the post-dial delay in milliseconds, is given.
 * release: who released the call. confid: NULL or the conference id.
 * losspacketssent, lossfractionsent, losspacketsreceived, lossfractionreceived: packet loss
 *   figures, -1 for one not given.
 * detaillogsize, detaillog: NULL or set to 0 on return; no detail log is written.
 * When neither a server nor the spool took it: the error of the last attempt (comm_errors.h),
 * or OSPTK_ERR_SPOOL_NOT_KEPT (osptk_extensions.h) when the spool could not keep it, a line
 * saying why. */
OSPT_API int OSPPTransactionReportUsage(OSPTTRANHANDLE transaction, OSPTTIME duration,
                                        OSPTTIME start, OSPTTIME end, OSPTTIME alert,
                                        OSPTTIME connect, OSPTBOOL pddpresent, OSPTTIME pdd,
                                        OSPE_RELEASE release, const char *confid,
                                        int losspacketssent, int lossfractionsent,
                                        int losspacketsreceived, int lossfractionreceived,
                                        unsigned *detaillogsize, void *detaillog) OSPT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
