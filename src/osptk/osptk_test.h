// Test-only entry points of the OSP toolkit. Not part of the module's interface.
#ifndef OSPTK_TEST_H
#define OSPTK_TEST_H

#include <optional>
#include <string>
#include <vector>

#include "platform/osptk.h"

#define OSPTK_TEST_API __attribute__((visibility("default")))

/* Clears every switch below (hardware absent, no forced failure, recording off), the call
 * record, the last route table error, the last usage file error, the last transport error and
 * the count of usage records written. Live providers and transactions stay, and so do open
 * usage files. */
OSPTK_TEST_API void osptk_test_reset();

/* Whether OSPPInit(1) finds crypto hardware. Absent by default. */
OSPTK_TEST_API void osptk_test_set_hardware(bool present);

/* Every later call of the operation named (its C name, e.g. "OSPPProviderNew") returns error at
 * once, without any effect; error 0 clears it. The call is still recorded. */
OSPTK_TEST_API void osptk_test_fail(const char *operation, int error);

/* The call record, off by default; turning it on or off keeps what was recorded. Each entry is
 * the operation's name and its by-value scalar arguments in declaration order, decimal, separated
 * by commas without spaces; pointers, texts and out parameters are left out. For example
 * "OSPPInit(1)", "OSPPCleanup()", "OSPPBase64Decode(8)" (encodedlen), "OSPPProviderDelete(3,0)",
 * "OSPPTransactionNew(3)", and for OSPPProviderNew
 * "OSPPProviderNew(spnumber,cacertnumber,localvalidation,ssllifetime,httpmaxconnections,
 * httppersistence,httpretrydelay,httpretrylimit,httptimeout)". Enums are recorded as their
 * numbers. The request and the destination list:
 *   OSPPTransactionGetContext(transaction)
 *   OSPPTransactionSetNetworkIds(transaction)
 *   OSPPTransactionSetProtocol(transaction,type,protocol)
 *   OSPPTransactionSetNumberPortability(transaction,npdi)
 *   OSPPTransactionSetSIPHeader(transaction,header,format)
 *   OSPPTransactionSetDiversion(transaction)
 *   OSPPTransactionSetUserAgent(transaction)
 *   OSPPTransactionSetCustomInfo(transaction,index)
 *   OSPPTransactionSetServiceType(transaction,type)
 *   OSPPTransactionRequestAuthorisation(transaction,callingformat,calledformat,numcallids)
 *   OSPPTransactionGetFirstDestination(transaction,timestampsize,calledsize,callingsize,
 *                                      destsize,destdevsize)
 *   OSPPTransactionGetNextDestination(transaction,reason,timestampsize,calledsize,callingsize,
 *                                     destsize,destdevsize)
 *   OSPPTransactionIsDestOSPEnabled(transaction)
 *   OSPPTransactionGetDestProtocol(transaction)
 *   OSPPTransactionGetDestinationNetworkId(transaction,size)
 *   OSPPTransactionGetCNAM(transaction,size)
 *   OSPPTransactionGetNumberPortabilityParameters(transaction,rnsize,cicsize)
 *   OSPPTransactionGetOperatorName(transaction,kind,size)
 * The usage report:
 *   OSPPTransactionSetRoleInfo(transaction,state,format,vendor)
 *   OSPPTransactionRecordFailure(transaction,reason)
 *   OSPPTransactionSetProviderPDD(transaction,pdd)
 *   OSPPTransactionSetSrcAudioAddr(transaction)
 *   OSPPTransactionSetDestAudioAddr(transaction)
 *   OSPPTransactionSetProxyIngressAddr(transaction)
 *   OSPPTransactionSetProxyEgressAddr(transaction)
 *   OSPPTransactionSetCDRProxy(transaction)
 *   OSPPTransactionSetCodec(transaction,type)
 *   OSPPTransactionSetOctets(transaction,metric,direction,octets)
 *   OSPPTransactionSetPackets(transaction,metric,direction,packets)
 *   OSPPTransactionReportUsage(transaction,duration,start,end,alert,connect,pddpresent,pdd,
 *                              release,losspacketssent,lossfractionsent,losspacketsreceived,
 *                              lossfractionreceived)
 * (each on one line, without spaces). Every call made is recorded, whether it succeeds or
 * fails. */
OSPTK_TEST_API void osptk_test_record(bool on);
OSPTK_TEST_API std::vector<std::string> osptk_test_calls();

/* What a provider was given, as the toolkit keeps it. Texts given as NULL read back empty, key
 * material not given reads back as no bytes. */
struct osptk_test_provider {
    std::vector<std::string> service_points;
    bool msgcounts_given;
    std::vector<unsigned long> msgcounts; /* one per service point, when given */
    std::string audit_url;
    std::vector<unsigned char> private_key;
    std::vector<unsigned char> local_cert;
    std::vector<std::vector<unsigned char>> ca_certs; /* one per list entry, empty if not given */
    int local_validation;
    int ssl_lifetime;
    int http_max_connections;
    int http_persistence;
    int http_retry_delay;
    int http_retry_limit;
    int http_timeout;
    std::string customer_id;
    std::string device_id;
    /* One per service point: the usage file of a file: one (absolute), "" for any other. */
    std::vector<std::string> usage_files;
};
/* False for a handle that names no live provider. */
OSPTK_TEST_API bool osptk_test_provider_info(OSPTPROVHANDLE provider, osptk_test_provider *out);

/* Why the last route table was refused (OSPPProviderNew returning
 * OSPC_ERR_PROV_BAD_ROUTE_TABLE): "PATH:LINE: reason", or "PATH: reason" when the file could not
 * be read at all (PATH as resolved, QORIX_CONF_DIR applied). "" when none was refused since the
 * last osptk_test_reset. */
OSPTK_TEST_API std::string osptk_test_last_route_table_error();

/* A SIP header as OSPPTransactionSetSIPHeader last gave it. */
struct osptk_test_sip_header {
    bool set;
    OSPE_NUMBER_FORMAT format;
    std::optional<std::string> value; /* absent: given as NULL */
};

/* The role OSPPTransactionSetRoleInfo last gave. */
struct osptk_test_role {
    OSPE_ROLE_STATE state;
    OSPE_ROLE_FORMAT format;
    OSPE_ROLE_VENDOR vendor;
};

/* What the usage setters and the report were given. */
struct osptk_test_usage {
    /* The setters; absent until called. */
    std::optional<osptk_test_role> role;
    std::optional<OSPEFAILREASON> failure_reason; /* OSPPTransactionRecordFailure */
    std::optional<int> provider_pdd;              /* milliseconds */
    std::optional<std::string> src_audio;
    std::optional<std::string> dest_audio;
    std::optional<std::string> proxy_ingress;
    std::optional<std::string> proxy_egress;
    std::optional<std::string> cdr_host;
    std::optional<std::string> cdr_folder;
    std::optional<std::string> cdr_subfolder;
    std::optional<std::string> codecs[OSPC_CODEC_DESTINATION + 1]; /* by OSPE_CODEC_TYPE */
    /* By OSPE_STATS_METRIC, then OSPE_STATS_DIRECTION. */
    std::optional<int> octets[OSPC_SMETRIC_RTCP + 1][OSPC_SDIR_DESTREP + 1];
    std::optional<int> packets[OSPC_SMETRIC_RTCP + 1][OSPC_SDIR_DESTREP + 1];

    /* The report: made once it passed its checks (handle, authorised, not reported before),
     * whatever the transport answered; report_result is what it returned then. */
    bool reported;
    int report_result;
    OSPTTIME duration;
    OSPTTIME start;
    OSPTTIME end;
    OSPTTIME alert;
    OSPTTIME connect;
    OSPTBOOL pdd_present;
    OSPTTIME pdd; /* milliseconds */
    OSPE_RELEASE release;
    std::optional<std::string> conference_id;
    int loss_packets_sent; /* as given; -1: not given */
    int loss_fraction_sent;
    int loss_packets_received;
    int loss_fraction_received;
};

/* What a transaction was given and what its request got back. Texts given as NULL, or not
 * given, are absent; those given are copies. */
struct osptk_test_transaction {
    OSPTPROVHANDLE provider;

    /* The setters. */
    std::optional<std::string> srcnid;
    std::optional<std::string> destnid;
    std::optional<OSPE_PROTOCOL_NAME> protocols[OSPC_PROTTYPE_NA + 1]; /* by OSPE_PROTOCOL_TYPE */
    std::optional<std::string> nprn;
    std::optional<std::string> npcic;
    std::optional<int> npdi; /* set by OSPPTransactionSetNumberPortability */
    osptk_test_sip_header sip_headers[OSPC_SIPHEADER_NUMBER]; /* by OSPE_SIP_HEADER */
    std::optional<std::string> diversion_user;
    std::optional<std::string> diversion_host;
    std::optional<std::string> user_agent;
    std::optional<std::string> custom_info[8];
    std::optional<OSPE_SERVICE> service_type;

    /* The request's arguments, once it was made (with any answer, or a transport error). */
    bool requested;
    std::optional<std::string> source;
    std::optional<std::string> source_device;
    std::optional<std::string> calling;
    OSPE_NUMBER_FORMAT calling_format;
    std::optional<std::string> called;
    OSPE_NUMBER_FORMAT called_format;
    std::optional<std::string> user;
    unsigned numcallids;
    std::vector<std::vector<unsigned char>> call_ids; /* the bytes of each */
    std::vector<std::string> preferred;
    unsigned numdest_asked;

    /* The answer. */
    bool authorised;              /* the request succeeded */
    OSPTUINT64 transaction_id;    /* 0 until authorised */
    int route_report_error;       /* report-error of the route that answered, 0 if none */
    unsigned destinations;        /* the number authorised */
    unsigned current_destination; /* 1-based; 0: none taken */
    std::vector<std::optional<OSPEFAILREASON>> failure_reasons; /* one per destination */

    osptk_test_usage usage;
};
/* False for a handle that names no live transaction. */
OSPTK_TEST_API bool osptk_test_transaction_info(OSPTTRANHANDLE transaction,
                                                osptk_test_transaction *out);

/* Usage records the file: transport wrote since the last osptk_test_reset, across every usage
 * file of the process. */
OSPTK_TEST_API int osptk_test_usage_records_written();

/* Why the last usage record could not be written (OSPPTransactionReportUsage returning
 * OSPC_ERR_TRAN_REQUEST_REFUSED): "PATH: cannot open: reason" or "PATH: cannot write: reason",
 * PATH the usage file. "" when none failed since the last osptk_test_reset. */
OSPTK_TEST_API std::string osptk_test_last_usage_error();

/* Why the last attempt at an OSP server failed (a service point skipped, or the request or
 * report failing with an OSPC_ERR_COMM_* number): "URL: reason". "" when none failed since the
 * last osptk_test_reset. */
OSPTK_TEST_API std::string osptk_test_last_transport_error();

OSPTK_TEST_API int osptk_test_live_providers();
OSPTK_TEST_API int osptk_test_live_transactions();
OSPTK_TEST_API bool osptk_test_initialised();

#endif
