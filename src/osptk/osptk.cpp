// Library set-up and tear-down, and the global state they manage.
#include <memory>

#include "entry.h"
#include "hooks.h"
#include "platform/osptk.h"
#include "state.h"
#include "usage_file.h"

namespace osptk {

State &state() {
    // Made on first use, so loading the library allocates nothing; thread safe by the language.
    static State instance;
    return instance;
}

} // namespace osptk

extern "C" OSPT_API int OSPPInit(OSPTBOOL hardware) noexcept {
    // There is no error for a failed allocation; the toolkit simply stays uninitialised.
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPInit", hardware)) {
            return error;
        }
        osptk::State &s = osptk::state();
        std::lock_guard guard(s.lock);
        if (s.initialised.load()) {
            return 0;
        }
        if (hardware != 0 && !osptk::hooks::hardware_present()) {
            return OSPC_ERR_OSPINIT_HARDWARE;
        }
        s.initialised.store(true);
        return 0;
    });
}

extern "C" OSPT_API int OSPPCleanup(void) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, []() -> int {
        if (int error = osptk::hooks::enter("OSPPCleanup")) {
            return error;
        }
        osptk::State &s = osptk::state();
        std::lock_guard guard(s.lock);
        s.transactions.clear();
        s.providers.clear();
        s.initialised.store(false);
        // A report still running on a transaction looked up before this opens its file again;
        // that descriptor is closed at the next cleanup.
        osptk::close_usage_files();
        return 0;
    });
}
