// A host for a test to kill: makes a provider on the one OSP server it is given, looks up ten
// calls, says "looked up" on standard output, waits for a line on standard input, reports the
// ten calls, prints their transaction ids and "reported", and waits to be killed. The test stops
// the server's answers between the lookups and the reports, so that the reports go to the usage
// spool, then kills this process with SIGKILL.
// Usage: killed_host URL
#include <cstdio>
#include <string>
#include <unistd.h>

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
    if (int code = look_up_then_report(p, 10)) {
        return code;
    }
    pause();
    return 7;
}
