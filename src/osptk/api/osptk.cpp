// Library set-up and tear-down, the global state they manage, and Base64 decoding.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "api/entry.h"
#include "api/state.h"
#include "base/base64.h"
#include "base/log.h"
#include "platform/osptk.h"
#include "transport/http_transport.h"
#include "usage/spool.h"
#include "usage/usage_file.h"

namespace osptk {

namespace {

// There is no crypto hardware to drive; the test variant can pretend there is.
bool hardware_present() noexcept {
#ifdef OSPTK_TEST_HOOKS
    return hooks::hardware_present();
#else
    return false;
#endif
}

} // namespace

State &state() {
    // Made on first use, so loading the library allocates nothing; thread safe by the language.
    static State instance;
    return instance;
}

} // namespace osptk

extern "C" OSPT_API int OSPPInit(OSPTBOOL hardware) noexcept {
    // There is no error for a failed allocation; the toolkit simply stays uninitialised.
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, hardware)([&]() -> int {
        osptk::State &s = osptk::state();
        std::lock_guard guard(s.lock);
        if (s.initialised.load()) {
            return 0;
        }
        if (hardware != 0 && !osptk::hardware_present()) {
            return OSPC_ERR_OSPINIT_HARDWARE;
        }
        s.initialised.store(true);
        return 0;
    });
}

extern "C" OSPT_API int OSPPCleanup(void) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY)([&]() -> int {
        osptk::State &s = osptk::state();
        std::lock_guard guard(s.lock);
        s.transactions.clear();
        // Exchanges in flight on other threads end now, as at OSPPProviderDelete.
        s.providers.erase_if([](const osptk::Provider &p) {
            if (p.http_transport) {
                p.http_transport->abandon();
            }
            return false;
        });
        s.providers.clear();
        s.initialised.store(false);
        // A report still running on a transaction looked up before this opens its file again;
        // that descriptor is closed at the next cleanup.
        osptk::close_usage_files();
        return 0;
    });
}

extern "C" OSPT_API int OSPPBase64Decode(const char *encoded, unsigned encodedlen,
                                         unsigned char *decoded, unsigned *decodedlen) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, encodedlen)([&]() -> int {
        if (encoded == nullptr || decoded == nullptr || decodedlen == nullptr) {
            return OSPC_ERR_BASE64_BAD_ARGS;
        }
        std::string bytes;
        if (!osptk::decode_base64(std::string_view(encoded, encodedlen), &bytes)) {
            return OSPC_ERR_BASE64_BAD_INPUT;
        }
        if (bytes.size() > *decodedlen) {
            return OSPC_ERR_BASE64_BUFFER_SMALL;
        }
        std::copy_n(bytes.data(), bytes.size(), decoded);
        *decodedlen = static_cast<unsigned>(bytes.size());
        return 0;
    });
}

extern "C" void osptk_set_log_sink(osptk_log_sink_t sink, void *ctx) {
    osptk::set_log_sink(sink, ctx);
}

extern "C" long osptk_spool_waiting(void) {
    return osptk::spool_records_waiting();
}

extern "C" void osptk_abandon_exchanges(void) {
    osptk::State &s = osptk::state();
    std::lock_guard guard(s.lock);
    s.providers.erase_if([](const osptk::Provider &p) {
        if (p.http_transport) {
            p.http_transport->abandon();
        }
        return false;
    });
}
