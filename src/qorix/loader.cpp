#include "loader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "log.h"
#include "pool.h"
#include "qorix_test.h"
#include "scope_exit.h"

// Allocated from the module's pool, so it and both lists hanging from it are gone once the pool is
// destroyed. The registries point straight at the list entries, which is why they must be emptied
// first.
struct qorix_loadable_module_interface {
    const char *module_name;
    qorix_memory_pool_t *pool;
    qorix_api_interface_t *api_interface;
    qorix_application_interface_t *application_interface;
};

namespace {

// One loaded module, owned by the loader from dlopen until discard deletes it. The table points
// into the mapped image and the interface into the pool, so neither may be read after those are
// released.
struct Module {
    std::string name;
    void *handle = nullptr;
    const qorix_loadable_module_function_table_t *table = nullptr;
    qorix_memory_pool_t *pool = nullptr;
    qorix_loadable_module_interface_t *interface = nullptr;
    std::vector<std::string> completions;
    // Calls the host made into the module's functions that have not returned yet. The image
    // stays mapped until they have: unload waits for them once nothing can reach the module.
    std::atomic<long> calls{0};
    bool unloading = false; // guarded by g_mutex
};

// Every call looks up an application or the state handlers here; loads and unloads change them.
std::shared_mutex g_mutex;
std::map<std::string, Module *> g_modules;
// Each entry with the module that registered it (null for one registered outside a load).
template <class T> struct Registered {
    T *entry;
    Module *module;
};
std::map<std::string, Registered<qorix_api_interface_t>> g_apis;
std::map<std::string, Registered<qorix_application_interface_t>> g_applications;
std::vector<std::pair<const qorix_state_handler_table_t *, Module *>> g_state_handlers;
std::vector<std::pair<std::string, Module *>> g_completions;

// The module whose load or shutdown runs on this thread: what it registers is put on its name.
thread_local Module *t_current = nullptr;

// Failure injection for the registration calls, as for pool allocations (pool.cpp).
std::atomic<bool> g_registration_armed{false};
std::atomic<long> g_registration_countdown{0};
std::atomic<bool> g_registration_fired{false};

// Counts down one registration call at a time while armed and fails the one that finds the counter
// at 1. Armed with 3, the calls find 3, 2 and 1, so the third fails; it also disarms the counter,
// and later calls succeed again.
bool registration_fault_injected() noexcept {
    if (!g_registration_armed.load(std::memory_order_relaxed)) {
        return false;
    }
    if (g_registration_countdown.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        g_registration_armed.store(false, std::memory_order_relaxed);
        g_registration_fired.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// Counts a call into m's functions; the caller holds g_mutex, at least shared, with m registered.
void enter(Module *m) noexcept {
    // An entry registered outside a load has no module, hence no image to keep mapped and nothing
    // to count.
    if (m != nullptr) {
        m->calls.fetch_add(1, std::memory_order_relaxed);
    }
}

// After the module's function returned. Nothing touches m after the decrement: unload may free
// it as soon as the count reads 0.
void leave(Module *m) noexcept {
    if (m != nullptr) {
        // The release pairs with the acquire in wait_for_calls: whatever the module's function did
        // happens before unload frees the pool and the image.
        m->calls.fetch_sub(1, std::memory_order_release);
    }
}

// Leaves m when the caller's scope ends, however the call into m ended.
auto leaving(Module *m) noexcept {
    return zelkor::ScopeExit([m]() noexcept { leave(m); });
}

// Waits until no call the host made into m is still running; nothing can reach m any more. A
// poll keeps the call path at one atomic increment and decrement, and unloads are rare.
void wait_for_calls(Module *m) noexcept {
    while (m->calls.load(std::memory_order_acquire) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The name becomes part of a file path and of a symbol name, so only ASCII letters, digits and '_'
// pass. A name such as "../x" stops at its first '.', and no '/' can lead the path out of the
// given directory.
bool valid_module_name(const char *name) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    for (const char *p = name; *p != '\0'; p++) {
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '_')) {
            return false;
        }
    }
    return true;
}

// The toolkit a module brings says what failed and why through its log sink: into the host's
// log, as "osptk: ...", on every path that loads a module.
void on_toolkit_line(void *, int level, const char *line, size_t length) noexcept {
    // The precision bounds the text by its length, so the line needs no terminating NUL. The level
    // is passed on by number, so the toolkit's levels have to agree with qorix_log_level_t.
    qorix_log_printf(QORIX_CHANNEL_ID_LOG, "osptk", "", 0, nullptr,
                     static_cast<qorix_log_level_t>(level), "%.*s", static_cast<int>(length), line);
}

// Looked up by name in the module's image: the host links no toolkit.
void connect_toolkit_log(void *handle) noexcept {
    using SetSink = void (*)(void (*)(void *, int, const char *, size_t), void *);
    // A lookup on a dlopen handle also covers the libraries the image depends on, so the toolkit
    // may be linked in or come as a library of its own. Without the symbol nothing is connected
    // and the load goes on.
    if (auto set = reinterpret_cast<SetSink>(dlsym(handle, "osptk_set_log_sink"))) {
        set(on_toolkit_line, nullptr);
    }
}

// Set by the program before modules are loaded.
std::atomic<qorix_module_open_hook_t> g_open_hook{nullptr};
std::atomic<void *> g_open_hook_ctx{nullptr};

// Drops everything registered on the module's name. Caller holds the lock exclusively.
void unregister_locked(Module *m) {
    // Entries made outside a load carry a null module and so survive the unload of any module.
    std::erase_if(g_state_handlers, [m](const auto &h) { return h.second == m; });
    std::erase_if(g_completions, [m](const auto &c) { return c.second == m; });
    // Still null when the module's load failed. Its commands and applications were not entered yet
    // at that point, so the handlers and completions above are all there is to drop.
    if (m->interface == nullptr) {
        return;
    }
    for (auto *api = m->interface->api_interface; api != nullptr; api = api->next) {
        if (api->interface_name != nullptr) {
            auto it = g_apis.find(api->interface_name);
            // A later module may have registered the same name and replaced this entry. Comparing
            // the entry itself keeps the unload of the earlier module from removing the later
            // one's command.
            if (it != g_apis.end() && it->second.entry == api) {
                g_apis.erase(it);
            }
        }
    }
    for (auto *app = m->interface->application_interface; app != nullptr; app = app->next) {
        if (app->interface_name != nullptr) {
            auto it = g_applications.find(app->interface_name);
            if (it != g_applications.end() && it->second.entry == app) {
                g_applications.erase(it);
            }
        }
    }
}

// Releases whatever a load got as far as acquiring, so it serves each failure step as well as
// unload. The module must be out of the registries and have no call running; m goes last because
// the pool and the handle are read from it.
void discard(Module *m) {
    if (m->pool != nullptr) {
        qorix_pool_destroy(m->pool);
    }
    if (m->handle != nullptr) {
        dlclose(m->handle);
    }
    delete m;
}

} // namespace

void qorix_module_set_open_hook(qorix_module_open_hook_t hook, void *ctx) noexcept {
    // The context is stored before the hook and read after it, so a load that sees a new hook does
    // not pair it with the context from before. A null hook turns the callback off.
    g_open_hook_ctx.store(ctx);
    g_open_hook.store(hook);
}

qorix_status_t qorix_module_load(const char *dir, const char *name, std::string *error) noexcept {
    try {
        if (!valid_module_name(name)) {
            *error = "invalid module name '" + std::string(name != nullptr ? name : "") + "'";
            return QORIX_STATUS_GENERR;
        }
        {
            std::shared_lock lock(g_mutex);
            if (g_modules.count(name) != 0) {
                *error = "module '" + std::string(name) + "' is already loaded";
                return QORIX_STATUS_GENERR;
            }
        }
        std::string path = std::string(dir != nullptr ? dir : ".") + "/" + name + ".so";
        auto *m = new Module;
        m->name = name;
        // RTLD_NOW makes an unresolved symbol fail here, with a reason from dlerror, instead of at
        // some later call. RTLD_LOCAL keeps the module's symbols from resolving references in
        // libraries loaded after it.
        m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m->handle == nullptr) {
            const char *why = dlerror();
            *error = "cannot open module '" + path + "': " + (why != nullptr ? why : "unknown");
            discard(m);
            return QORIX_STATUS_GENERR;
        }
        std::string symbol = std::string(name) + "_module_interface";
        m->table = static_cast<const qorix_loadable_module_function_table_t *>(
            dlsym(m->handle, symbol.c_str()));
        if (m->table == nullptr) {
            *error = "module '" + path + "' has no table '" + symbol + "'";
            discard(m);
            return QORIX_STATUS_GENERR;
        }
        // Compared before any function of the table is called, because a module built for another
        // interface version may disagree with the host about the structures they exchange.
        if (m->table->qorix_api_version != QORIX_API_VERSION) {
            *error = "module '" + std::string(name) + "' speaks interface version " +
                     std::to_string(m->table->qorix_api_version) + ", this host speaks " +
                     std::to_string(QORIX_API_VERSION);
            discard(m);
            return QORIX_STATUS_GENERR;
        }
        if (m->table->load == nullptr) {
            *error = "module '" + std::string(name) + "' has no load function";
            discard(m);
            return QORIX_STATUS_GENERR;
        }
        m->pool = qorix_pool_create();
        if (m->pool == nullptr) {
            *error = "out of memory";
            discard(m);
            return QORIX_STATUS_MEMERR;
        }
        connect_toolkit_log(m->handle);
        if (qorix_module_open_hook_t hook = g_open_hook.load()) {
            hook(m->handle, name, g_open_hook_ctx.load());
        }
        qorix_loadable_module_interface_t *interface = nullptr;
        // Set only around the load function, so state handlers and completions it registers on
        // this thread are put on m. g_mutex is not held here: those registration calls take it
        // exclusively, and it cannot be locked twice by one thread.
        t_current = m;
        qorix_status_t status = m->table->load(&interface, m->pool);
        t_current = nullptr;
        std::unique_lock lock(g_mutex);
        if (status != QORIX_STATUS_SUCCESS || interface == nullptr) {
            // Handlers and completions registered before the failure would otherwise point into an
            // image about to be unmapped.
            unregister_locked(m);
            lock.unlock();
            *error = "module '" + std::string(name) + "' failed to load, status " +
                     std::to_string(static_cast<int>(status));
            discard(m);
            // A module that reports success but hands back no interface counts as failed, so the
            // caller does not get a success status for it.
            return status != QORIX_STATUS_SUCCESS ? status : QORIX_STATUS_GENERR;
        }
        m->interface = interface;
        for (auto *api = interface->api_interface; api != nullptr; api = api->next) {
            if (api->interface_name != nullptr) {
                // The last registration of a name wins, within a module and across modules. The
                // lock is held from before this loop until the return, so other threads see the
                // module's commands, its applications and its entry in g_modules appear together.
                g_apis[api->interface_name] = {api, m};
            }
        }
        for (auto *app = interface->application_interface; app != nullptr; app = app->next) {
            if (app->interface_name != nullptr) {
                g_applications[app->interface_name] = {app, m};
            }
        }
        g_modules[name] = m;
        return QORIX_STATUS_SUCCESS;
    } catch (...) {
        *error = "out of memory";
        return QORIX_STATUS_MEMERR;
    }
}

qorix_status_t qorix_module_unload(const char *name, std::string *error) noexcept {
    try {
        Module *m = nullptr;
        {
            // Claimed here, so that two unloads at once cannot both discard it.
            std::unique_lock lock(g_mutex);
            auto it = g_modules.find(name != nullptr ? name : "");
            if (it == g_modules.end() || it->second->unloading) {
                *error = "module '" + std::string(name != nullptr ? name : "") + "' is not loaded";
                return QORIX_STATUS_FALSE;
            }
            m = it->second;
            m->unloading = true;
        }
        // The module's commands stay reachable while it shuts down, as in a real host; it
        // refuses work on its own once shutdown has begun.
        if (m->table->shutdown != nullptr) {
            t_current = m;
            m->table->shutdown();
            t_current = nullptr;
        }
        {
            std::unique_lock lock(g_mutex);
            unregister_locked(m);
            g_modules.erase(m->name);
        }
        // Calls that found the module before it was dropped may still be running in it; its
        // image and pool stay until they return.
        wait_for_calls(m);
        discard(m);
        // The calls it served have ended: what the host's own lines held back is said now.
        qorix_log_say_held();
        return QORIX_STATUS_SUCCESS;
    } catch (...) {
        *error = "out of memory";
        return QORIX_STATUS_MEMERR;
    }
}

bool qorix_module_is_loaded(const char *name) noexcept {
    std::shared_lock lock(g_mutex);
    // A module counts as loaded while its shutdown runs, until unload drops its entry.
    return name != nullptr && g_modules.count(name) != 0;
}

qorix_api_interface_t *qorix_api_find(const char *name) noexcept {
    if (name == nullptr) {
        return nullptr;
    }
    // The lookup builds a std::string from the name, which can throw for lack of memory; that is
    // reported as not found, since no exception may leave this function.
    try {
        std::shared_lock lock(g_mutex);
        auto it = g_apis.find(name);
        return it != g_apis.end() ? it->second.entry : nullptr;
    } catch (...) {
        return nullptr;
    }
}

qorix_application_interface_t *qorix_application_find(const char *name) noexcept {
    if (name == nullptr) {
        return nullptr;
    }
    try {
        std::shared_lock lock(g_mutex);
        auto it = g_applications.find(name);
        return it != g_applications.end() ? it->second.entry : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool qorix_application_execute(qorix_core_session_t *session, const char *name,
                               const char *arg) noexcept {
    if (name == nullptr) {
        return false;
    }
    qorix_application_function_t function = nullptr;
    Module *module = nullptr;
    try {
        std::shared_lock lock(g_mutex);
        auto it = g_applications.find(name);
        if (it == g_applications.end() || it->second.entry->application_function == nullptr) {
            return false;
        }
        function = it->second.entry->application_function;
        module = it->second.module;
        enter(module);
    } catch (...) {
        return false;
    }
    const auto done = leaving(module);
    function(session, arg != nullptr ? arg : "");
    return true;
}

bool qorix_api_call(const char *name, const char *cmd, qorix_core_session_t *session,
                    qorix_stream_handle_t *stream, qorix_status_t *status) noexcept {
    if (name == nullptr) {
        return false;
    }
    qorix_api_function_t function = nullptr;
    Module *module = nullptr;
    try {
        std::shared_lock lock(g_mutex);
        auto it = g_apis.find(name);
        if (it == g_apis.end() || it->second.entry->function == nullptr) {
            return false;
        }
        function = it->second.entry->function;
        module = it->second.module;
        enter(module);
    } catch (...) {
        return false;
    }
    const auto done = leaving(module);
    *status = function(cmd, session, stream);
    return true;
}

void qorix_state_handlers_run(
    qorix_core_session_t *session,
    qorix_state_handler_t qorix_state_handler_table_t::*handler) noexcept {
    using Run = std::pair<qorix_state_handler_t, Module *>;
    // A host has a handful of handlers: taken on the stack, without an allocation per call.
    constexpr size_t kOnStack = 8;
    Run on_stack[kOnStack];
    std::vector<Run> more;
    Run *run = on_stack;
    size_t count = 0;
    try {
        std::shared_lock lock(g_mutex);
        if (g_state_handlers.size() > kOnStack) {
            more.resize(g_state_handlers.size());
            run = more.data();
        }
        for (const auto &[table, module] : g_state_handlers) {
            if (table->*handler != nullptr) {
                run[count++] = {table->*handler, module};
            }
        }
        for (size_t i = 0; i < count; i++) {
            enter(run[i].second);
        }
    } catch (...) {
        return;
    }
    for (size_t i = 0; i < count; i++) {
        const auto done = leaving(run[i].second);
        run[i].first(session);
    }
}

std::vector<const qorix_state_handler_table_t *> qorix_state_handlers() {
    std::shared_lock lock(g_mutex);
    std::vector<const qorix_state_handler_table_t *> out;
    for (const auto &h : g_state_handlers) {
        out.push_back(h.first);
    }
    return out;
}

std::vector<std::string> qorix_console_completions() {
    std::shared_lock lock(g_mutex);
    std::vector<std::string> out;
    for (const auto &c : g_completions) {
        out.push_back(c.first);
    }
    return out;
}

extern "C" {

qorix_loadable_module_interface_t *
qorix_loadable_module_create_module_interface(qorix_memory_pool_t *pool,
                                              const char *name) noexcept {
    if (registration_fault_injected()) {
        return nullptr;
    }
    // Only the pool and the name are set here. The lists and each entry's next pointer are read
    // later without having been set, so the pool has to hand out zeroed memory.
    auto *mi = static_cast<qorix_loadable_module_interface_t *>(
        qorix_pool_alloc_internal(pool, sizeof(qorix_loadable_module_interface_t)));
    if (mi != nullptr) {
        mi->pool = pool;
        mi->module_name = qorix_pool_strdup_internal(pool, name);
    }
    return mi;
}

void *qorix_loadable_module_create_interface(qorix_loadable_module_interface_t *module,
                                             qorix_module_interface_name_t kind) noexcept {
    if (module == nullptr || registration_fault_injected()) {
        return nullptr;
    }
    switch (kind) {
    case QORIX_API_INTERFACE: {
        auto *api = static_cast<qorix_api_interface_t *>(
            qorix_pool_alloc_internal(module->pool, sizeof(qorix_api_interface_t)));
        if (api != nullptr) {
            // Appended, so the registry keeps the order in which the module made them.
            auto **tail = &module->api_interface;
            // tail points at the link to fill, first the list head and then each next pointer, so
            // an empty list needs no case of its own.
            while (*tail != nullptr) {
                tail = &(*tail)->next;
            }
            *tail = api;
        }
        return api;
    }
    case QORIX_APPLICATION_INTERFACE: {
        auto *app = static_cast<qorix_application_interface_t *>(
            qorix_pool_alloc_internal(module->pool, sizeof(qorix_application_interface_t)));
        if (app != nullptr) {
            auto **tail = &module->application_interface;
            while (*tail != nullptr) {
                tail = &(*tail)->next;
            }
            *tail = app;
        }
        return app;
    }
    default:
        // Only console commands and applications can be created; any other kind gets null, just as
        // a failed allocation does.
        return nullptr;
    }
}

qorix_status_t qorix_console_set_complete(const char *string) noexcept {
    if (string == nullptr) {
        return QORIX_STATUS_FALSE;
    }
    if (registration_fault_injected()) {
        return QORIX_STATUS_MEMERR;
    }
    try {
        std::unique_lock lock(g_mutex);
        // The text is copied, so the caller's string need not outlive the call. Outside a load or
        // shutdown t_current is null and the entry belongs to no module.
        g_completions.emplace_back(string, t_current);
    } catch (...) {
        return QORIX_STATUS_MEMERR;
    }
    return QORIX_STATUS_SUCCESS;
}

// Stores the pointer, not a copy, so the table must stay valid until it is removed or its module
// unloaded. Returns the position at the time of the call, 0 for the first table; removing an
// earlier one shifts the later ones down.
int qorix_core_add_state_handler(const qorix_state_handler_table_t *table) noexcept {
    if (table == nullptr || registration_fault_injected()) {
        return -1;
    }
    try {
        std::unique_lock lock(g_mutex);
        g_state_handlers.emplace_back(table, t_current);
        return static_cast<int>(g_state_handlers.size()) - 1;
    } catch (...) {
        return -1;
    }
}

void qorix_core_remove_state_handler(const qorix_state_handler_table_t *table) noexcept {
    std::unique_lock lock(g_mutex);
    // Removes every registration of the table, so one that was added twice is gone after a single
    // call.
    std::erase_if(g_state_handlers, [table](const auto &h) { return h.first == table; });
}

} // extern "C"

// Makes the n-th registration call from now fail, once; zero or a negative n disarms. Arming comes
// last, after the fired mark and the countdown have been reset.
void qorix_test_registration_fail_at(long n) noexcept {
    g_registration_fired.store(false, std::memory_order_relaxed);
    g_registration_countdown.store(n, std::memory_order_relaxed);
    g_registration_armed.store(n > 0, std::memory_order_release);
}

bool qorix_test_registration_fault_fired() noexcept {
    return g_registration_fired.load(std::memory_order_relaxed);
}
