// The test variant's own entry points: its switches and its read-backs of the toolkit's state.
// Only the test variant of libosptk.so has them; the product exports none.
#ifndef OSPTK_TEST_H
#define OSPTK_TEST_H

#include <optional>
#include <string>
#include <vector>

#include "osptk_extensions.h"
#include "platform/osptk.h"
#include "wire/messages.h"

#define OSPTK_TEST_API __attribute__((visibility("default")))

/* Clears every switch below (hardware absent, no forced failure, recording off), the call
 * record and the count of usage records written. Live providers and transactions stay, and so
 * do open usage files. */
OSPTK_TEST_API void osptk_test_reset();

/* The nth operation on the usage spools' storage from now (1: the next) fails with error (an
 * errno): opening a spool's database, or a piece of work in one of its transactions (keeping a
 * record, claiming records, settling deliveries, reading the counts). nth 0 clears it. The count
 * of them made so far, for sweeping each in turn. */
OSPTK_TEST_API void osptk_test_fail_spool(long nth, int error);
OSPTK_TEST_API long osptk_test_spool_calls();

/* The usage spools' lease in ms (0: the toolkit's own, a minute). A host of the test variant
 * takes $OSPTK_TEST_SPOOL_LEASE_MS unless this is called. */
OSPTK_TEST_API void osptk_test_set_spool_lease(long ms);

/* The nth attempt at a service point from now (1: the next) throws std::bad_alloc instead of
 * being made; nth 0 clears it. */
OSPTK_TEST_API void osptk_test_throw_in_attempt(long nth);

/* Takes over the clock that collapses repeated failure lines, so that a test need not wait out
 * the window: from the first call on it stands still at the time of that call but for these
 * moves, by ms each (never back; osptk_test_reset keeps it). */
OSPTK_TEST_API void osptk_test_advance_clock(long ms);

/* Dead letters in the usage spools open in the process. */
OSPTK_TEST_API long osptk_test_dead_letters();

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

/* What a transaction's usage setters and its report were given (the report's arguments once it
 * was made), and how the report went: made once it passed its checks (handle, authorised, not
 * reported before), whatever the transport answered; report_result is what it returned then. */
struct osptk_test_usage : osptk::Usage {
    bool reported;
    int report_result;
};

using osptk_test_sip_header = osptk::SipHeader;

/* A transaction as the toolkit keeps it: what its setters and its request were given (the
 * request's arguments once it was made, with any answer or a transport error), what the request
 * got back, and its usage. Texts given as NULL, or not given, are absent; those given are
 * copies. */
struct osptk_test_transaction : osptk::Request {
    OSPTPROVHANDLE provider;
    bool requested;

    /* The answer. */
    bool authorised;              /* the request succeeded */
    OSPTUINT64 transaction_id;    /* 0 until authorised */
    int route_report_error;       /* report-error of the route that answered, 0 if none */
    std::string issuer_store;     /* the store the answering server named, "" if none */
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

OSPTK_TEST_API int osptk_test_live_providers();
OSPTK_TEST_API bool osptk_test_initialised();

#endif
