// A route table from any bytes: a provider with one file: service point on it and, when the
// table is taken, one call through it (the request, every destination with its queries, the
// usage report into the usage file) as the module makes it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz_support.h"
#include "platform/osptk.h"

namespace {

void walk_destination(OSPTTRANHANDLE tx) {
    OSPE_DEST_OSPENABLED enabled;
    OSPE_PROTOCOL_NAME protocol;
    char text[512];
    char cic[512];
    int npdi = 0;
    OSPPTransactionIsDestOSPEnabled(tx, &enabled);
    OSPPTransactionGetDestProtocol(tx, &protocol);
    OSPPTransactionGetDestinationNetworkId(tx, sizeof(text), text);
    OSPPTransactionGetCNAM(tx, sizeof(text), text);
    OSPPTransactionGetNumberPortabilityParameters(tx, sizeof(text), text, sizeof(cic), cic, &npdi);
    for (int kind = OSPC_OPNAME_SPID; kind < OSPC_OPNAME_NUMBER; kind++) {
        OSPPTransactionGetOperatorName(tx, static_cast<OSPE_OPERATOR_NAME>(kind), sizeof(text),
                                       text);
    }
}

void one_call(OSPTPROVHANDLE provider) {
    OSPTTRANHANDLE tx = OSPC_INVALID_HANDLE;
    if (OSPPTransactionNew(provider, &tx) != OSPC_ERR_NO_ERROR) {
        abort(); // a provider just made has room for one transaction
    }
    OSPPTransactionSetProtocol(tx, OSPC_PROTTYPE_SOURCE, OSPC_PROTNAME_SIP);
    OSPPTransactionSetServiceType(tx, OSPC_SERVICE_VOICE);
    unsigned numdest = 12;
    if (OSPPTransactionRequestAuthorisation(tx, "[10.0.0.1]", "[10.0.0.7]:5060", "4045551000",
                                            OSPC_NFORMAT_E164, "4045552000", OSPC_NFORMAT_E164,
                                            nullptr, 0, nullptr, nullptr, &numdest, nullptr,
                                            nullptr) == OSPC_ERR_NO_ERROR &&
        numdest > 0) {
        char called[512], calling[512], dest[512];
        unsigned timelimit = 0, callidsize = 0, tokensize = 0;
        int error = OSPPTransactionGetFirstDestination(
            tx, 0, nullptr, nullptr, &timelimit, &callidsize, nullptr, sizeof(called), called,
            sizeof(calling), calling, sizeof(dest), dest, 0, nullptr, &tokensize, nullptr);
        for (unsigned i = 1; i <= numdest; i++) {
            if (error == OSPC_ERR_NO_ERROR) {
                walk_destination(tx);
            }
            error = OSPPTransactionGetNextDestination(tx, 17, 0, nullptr, nullptr, &timelimit,
                                                      &callidsize, nullptr, sizeof(called), called,
                                                      sizeof(calling), calling, sizeof(dest), dest,
                                                      0, nullptr, &tokensize, nullptr);
        }
        OSPPTransactionSetRoleInfo(tx, OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX);
        OSPPTransactionRecordFailure(tx, 16);
        OSPPTransactionSetCodec(tx, OSPC_CODEC_SOURCE, "PCMU");
        unsigned detaillogsize = 0;
        OSPPTransactionReportUsage(tx, 61, 1766268000, 1766268064, 1766268002, 1766268003, 1, 2000,
                                   OSPC_RELEASE_SOURCE, nullptr, -1, -1, -1, -1, &detaillogsize,
                                   nullptr);
    }
    OSPPTransactionDelete(tx);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Relative service points are taken from the host's configuration folder.
    setenv("QORIX_CONF_DIR", zelkor_fuzz::scratch_dir().c_str(), 1);
    OSPPInit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &dir = zelkor_fuzz::scratch_dir();
    zelkor_fuzz::write_file(dir + "/routes.xml", data, size);
    const char *spurls[] = {"file:routes.xml"};
    OSPTPROVHANDLE provider = OSPC_INVALID_HANDLE;
    if (OSPPProviderNew(1, spurls, nullptr, "", nullptr, nullptr, 0, nullptr, 0, 300, 20, 60, 0, 2,
                        10000, "", "", &provider) == OSPC_ERR_NO_ERROR) {
        one_call(provider);
        OSPPProviderDelete(provider, 0);
    }
    // The usage file stays open for appending; emptied, it does not grow run after run.
    truncate((dir + "/routes.usage.jsonl").c_str(), 0);
    return 0;
}
