// The one call that the test hosts (killed_host, spool_host, chaos_host) look up and report,
// as a host would through the toolkit's C interface.
#ifndef ZELKOR_TESTS_HOST_CALLS_H
#define ZELKOR_TESTS_HOST_CALLS_H

#include <cstdio>
#include <vector>

#include "platform/osptk.h"

// A new transaction on p with its authorisation for a call from 4045551000 to called: 0 and
// *t, or the error (the transaction, when made, is left in *t for the caller to delete).
inline int look_up(OSPTPROVHANDLE p, const char *called, OSPTTRANHANDLE *t) {
    *t = OSPC_INVALID_HANDLE;
    unsigned numdest = 1;
    const char *preferred[] = {nullptr};
    int rc = OSPPTransactionNew(p, t);
    if (rc == 0) {
        rc = OSPPTransactionRequestAuthorisation(
            *t, "[10.0.0.1]", "[10.0.0.7]:5060", "4045551000", OSPC_NFORMAT_E164, called,
            OSPC_NFORMAT_E164, nullptr, 0, nullptr, preferred, &numdest, nullptr, nullptr);
    }
    return rc;
}

// The usage of a call of 60 s answered after 5 s: what OSPPTransactionReportUsage returns.
inline int report_call(OSPTTRANHANDLE t) {
    return OSPPTransactionReportUsage(t, 60, 1700000000, 1700000065, 1700000003, 1700000005, 1,
                                      3000, OSPC_RELEASE_SOURCE, nullptr, -1, -1, -1, -1, nullptr,
                                      nullptr);
}

// The dialogue of the crash-safety hosts with their test: count calls looked up ("looked up"),
// then, once a line comes on standard input, each reported with its transaction id on a line
// of its own ("reported"). 0, or the exit status that says which step failed.
inline int look_up_then_report(OSPTPROVHANDLE p, int count) {
    std::vector<OSPTTRANHANDLE> calls;
    for (int i = 0; i < count; ++i) {
        OSPTTRANHANDLE t = OSPC_INVALID_HANDLE;
        if (look_up(p, "100", &t) != 0) {
            return 4;
        }
        calls.push_back(t);
    }
    printf("looked up\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr) {
        return 5;
    }
    for (OSPTTRANHANDLE t : calls) {
        int error = 0;
        OSPTTRANS *context = OSPPTransactionGetContext(t, &error);
        if (context == nullptr || report_call(t) != 0) {
            return 6;
        }
        printf("%llu\n", static_cast<unsigned long long>(context->TransactionID));
    }
    printf("reported\n");
    fflush(stdout);
    return 0;
}

#endif
