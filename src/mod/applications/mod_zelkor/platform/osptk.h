/*
 * The OSP toolkit (libosptk, major version 4) as the module calls it: providers, transactions,
 * the authorisation request, the destination list and the usage report. Every operation returns
 * 0 on success or a toolkit error number. Texts handed in are copied by the toolkit; texts handed
 * out go into caller buffers of the size given, always terminated.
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
OSPT_API int OSPPInit(OSPTBOOL hardware) OSPT_NOEXCEPT;
OSPT_API int OSPPCleanup(void) OSPT_NOEXCEPT;
/* Decodes Base64 text; *decodedlen is the buffer's capacity on entry, the byte count after.
 * On error the buffer and *decodedlen are left as they were. */
OSPT_API int OSPPBase64Decode(const char *encoded, unsigned encodedlen, unsigned char *decoded,
                              unsigned *decodedlen) OSPT_NOEXCEPT;

/* Providers. */
OSPT_API int OSPPProviderNew(unsigned spnumber, const char **spurls, const unsigned long *msgcounts,
                             const char *auditurl, const OSPTPRIVATEKEY *privatekey,
                             const OSPT_CERT *localcert, unsigned cacertnumber,
                             const OSPT_CERT **cacerts, int localvalidation, int ssllifetime,
                             int httpmaxconnections, int httppersistence, int httpretrydelay,
                             int httpretrylimit, int httptimeout, const char *customerid,
                             const char *deviceid, OSPTPROVHANDLE *provider) OSPT_NOEXCEPT;
OSPT_API int OSPPProviderDelete(OSPTPROVHANDLE provider, int timelimit) OSPT_NOEXCEPT;

/* Transactions. */
OSPT_API int OSPPTransactionNew(OSPTPROVHANDLE provider, OSPTTRANHANDLE *transaction) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionDelete(OSPTTRANHANDLE transaction) OSPT_NOEXCEPT;
OSPT_API OSPTTRANS *OSPPTransactionGetContext(OSPTTRANHANDLE transaction, int *error) OSPT_NOEXCEPT;

/* The authorisation request. */
OSPT_API int OSPPTransactionSetNetworkIds(OSPTTRANHANDLE transaction, const char *srcnid,
                                          const char *destnid) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetProtocol(OSPTTRANHANDLE transaction, OSPE_PROTOCOL_TYPE type,
                                        OSPE_PROTOCOL_NAME protocol) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetNumberPortability(OSPTTRANHANDLE transaction, const char *nprn,
                                                 const char *npcic, int npdi) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetSIPHeader(OSPTTRANHANDLE transaction, OSPE_SIP_HEADER header,
                                         OSPE_NUMBER_FORMAT format,
                                         const char *value) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetDiversion(OSPTTRANHANDLE transaction, const char *user,
                                         const char *host) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetUserAgent(OSPTTRANHANDLE transaction,
                                         const char *useragent) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetCustomInfo(OSPTTRANHANDLE transaction, unsigned index,
                                          const char *info) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetServiceType(OSPTTRANHANDLE transaction,
                                           OSPE_SERVICE type) OSPT_NOEXCEPT;
/* Sends the request and waits for the answer; *numdest is the number of destinations wanted on
 * entry and the number authorised on return. preferred is a list ended by NULL. */
OSPT_API int OSPPTransactionRequestAuthorisation(
    OSPTTRANHANDLE transaction, const char *source, const char *sourcedevice, const char *calling,
    OSPE_NUMBER_FORMAT callingformat, const char *called, OSPE_NUMBER_FORMAT calledformat,
    const char *user, unsigned numcallids, OSPT_CALL_ID *callids[], const char *preferred[],
    unsigned *numdest, unsigned *detaillogsize, void *detaillog) OSPT_NOEXCEPT;

/* The destination list. */
OSPT_API int OSPPTransactionGetFirstDestination(
    OSPTTRANHANDLE transaction, unsigned timestampsize, char *validafter, char *validuntil,
    unsigned *timelimit, unsigned *callidsize, void *callid, unsigned calledsize, char *called,
    unsigned callingsize, char *calling, unsigned destsize, char *dest, unsigned destdevsize,
    char *destdev, unsigned *tokensize, void *token) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionGetNextDestination(
    OSPTTRANHANDLE transaction, OSPEFAILREASON reason, unsigned timestampsize, char *validafter,
    char *validuntil, unsigned *timelimit, unsigned *callidsize, void *callid, unsigned calledsize,
    char *called, unsigned callingsize, char *calling, unsigned destsize, char *dest,
    unsigned destdevsize, char *destdev, unsigned *tokensize, void *token) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionIsDestOSPEnabled(OSPTTRANHANDLE transaction,
                                             OSPE_DEST_OSPENABLED *enabled) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionGetDestProtocol(OSPTTRANHANDLE transaction,
                                            OSPE_PROTOCOL_NAME *protocol) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionGetDestinationNetworkId(OSPTTRANHANDLE transaction, unsigned size,
                                                    char *nid) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionGetCNAM(OSPTTRANHANDLE transaction, unsigned size,
                                    char *cnam) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionGetNumberPortabilityParameters(OSPTTRANHANDLE transaction,
                                                           unsigned rnsize, char *rn,
                                                           unsigned cicsize, char *cic,
                                                           int *npdi) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionGetOperatorName(OSPTTRANHANDLE transaction, OSPE_OPERATOR_NAME kind,
                                            unsigned size, char *name) OSPT_NOEXCEPT;

/* The usage report. */
OSPT_API int OSPPTransactionSetRoleInfo(OSPTTRANHANDLE transaction, OSPE_ROLE_STATE state,
                                        OSPE_ROLE_FORMAT format,
                                        OSPE_ROLE_VENDOR vendor) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionRecordFailure(OSPTTRANHANDLE transaction,
                                          OSPEFAILREASON reason) OSPT_NOEXCEPT;
/* The provider's post-dial delay in milliseconds. */
OSPT_API int OSPPTransactionSetProviderPDD(OSPTTRANHANDLE transaction, int pdd) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetSrcAudioAddr(OSPTTRANHANDLE transaction,
                                            const char *addr) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetDestAudioAddr(OSPTTRANHANDLE transaction,
                                             const char *addr) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetProxyIngressAddr(OSPTTRANHANDLE transaction,
                                                const char *addr) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetProxyEgressAddr(OSPTTRANHANDLE transaction,
                                               const char *addr) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetCDRProxy(OSPTTRANHANDLE transaction, const char *host,
                                        const char *folder, const char *subfolder) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetCodec(OSPTTRANHANDLE transaction, OSPE_CODEC_TYPE type,
                                     const char *codec) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetOctets(OSPTTRANHANDLE transaction, OSPE_STATS_METRIC metric,
                                      OSPE_STATS_DIRECTION direction, int octets) OSPT_NOEXCEPT;
OSPT_API int OSPPTransactionSetPackets(OSPTTRANHANDLE transaction, OSPE_STATS_METRIC metric,
                                       OSPE_STATS_DIRECTION direction, int packets) OSPT_NOEXCEPT;
/* Sends the usage indication. Times in seconds, pdd in milliseconds; -1 for a loss figure not
 * given. */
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
