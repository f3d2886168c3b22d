// A host for a test to kill: makes a provider on the one OSP server it is given, looks up ten
// calls, says "looked up" on standard output, waits for a line on standard input, reports the
// ten calls, prints their transaction ids and "reported", and waits to be killed. The test stops
// the server's answers between the lookups and the reports, so that the reports go to the usage
// spool, then kills this process with SIGKILL.
// Usage: killed_host URL
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "host_calls.h"
#include "platform/osptk.h"

int main(int argc, char **argv) {
    if (argc != 2 || OSPPInit(0) != 0) {
        return 2;
    }
    const char *urls[] = {argv[1]};
    OSPTPROVHANDLE p = OSPC_INVALID_HANDLE;
    if (OSPPProviderNew(1, urls, nullptr, "", nullptr, nullptr, 0, nullptr, 0, 300, 4, 60, 0, 0,
                        2000, "", "", &p) != 0) {
        return 3;
    }
    std::vector<OSPTTRANHANDLE> calls;
    for (int i = 0; i < 10; ++i) {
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
    pause();
    return 7;
}
