// Test-only entry points of the OSP toolkit. Not part of the module's interface.
#ifndef OSPTK_TEST_H
#define OSPTK_TEST_H

#include <string>
#include <vector>

#include "platform/osptk.h"

#define OSPTK_TEST_API __attribute__((visibility("default")))

/* Clears every switch below (hardware absent, no forced failure, recording off) and the call
 * record. Live providers and transactions stay. */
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
 * httppersistence,httpretrydelay,httpretrylimit,httptimeout)". Every call made is recorded,
 * whether it succeeds or fails. */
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
};
/* False for a handle that names no live provider. */
OSPTK_TEST_API bool osptk_test_provider_info(OSPTPROVHANDLE provider, osptk_test_provider *out);

OSPTK_TEST_API int osptk_test_live_providers();
OSPTK_TEST_API int osptk_test_live_transactions();
OSPTK_TEST_API bool osptk_test_initialised();

#endif
