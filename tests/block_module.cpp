// A module whose application, console command and reporting state each stay inside the module
// until its shutdown has been called, for tests of unloading while a call is inside a module.
// Each is given the address of a std::atomic<int> of the test (the console command as its
// argument, the others in the channel variable "block_state"), and sets it to 1 on entry, then
// to 2 just before returning once shutdown was called, or to 3 if that never came.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "parse_int.h"
#include "platform/qorix.h"

namespace {

std::atomic<bool> g_shut_down{false};

void block(const char *address) {
    // The test's address in decimal; nothing to set without one.
    uintptr_t number = 0;
    if (address == nullptr || !zelkor::parse_int(address, &number) || number == 0) {
        return;
    }
    auto *state = reinterpret_cast<std::atomic<int> *>(number);
    state->store(1);
    // Bounded, so that an unload that waits for this call before calling shutdown fails the test
    // instead of hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_shut_down.load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state->store(g_shut_down.load() ? 2 : 3);
}

const char *address_of(qorix_core_session_t *session) {
    return qorix_channel_get_variable_dup(qorix_core_session_get_channel(session), "block_state",
                                          QORIX_FALSE, -1);
}

void block_application(qorix_core_session_t *session, const char *) {
    block(address_of(session));
}

qorix_status_t block_command(const char *cmd, qorix_core_session_t *, qorix_stream_handle_t *) {
    block(cmd);
    return QORIX_STATUS_SUCCESS;
}

qorix_status_t block_reporting(qorix_core_session_t *session) {
    block(address_of(session));
    return QORIX_STATUS_SUCCESS;
}

qorix_state_handler_table_t g_handlers = {nullptr,         nullptr, nullptr, nullptr, nullptr,
                                          nullptr,         nullptr, nullptr, nullptr, nullptr,
                                          block_reporting, nullptr, 0};

qorix_status_t load(qorix_loadable_module_interface_t **module_interface,
                    qorix_memory_pool_t *pool) noexcept {
    g_shut_down.store(false);
    *module_interface = qorix_loadable_module_create_module_interface(pool, "block_module");
    auto *app = static_cast<qorix_application_interface_t *>(
        qorix_loadable_module_create_interface(*module_interface, QORIX_APPLICATION_INTERFACE));
    app->interface_name = "block";
    app->application_function = block_application;
    auto *api = static_cast<qorix_api_interface_t *>(
        qorix_loadable_module_create_interface(*module_interface, QORIX_API_INTERFACE));
    api->interface_name = "block";
    api->function = block_command;
    qorix_core_add_state_handler(&g_handlers);
    return QORIX_STATUS_SUCCESS;
}

qorix_status_t shutdown() noexcept {
    g_shut_down.store(true);
    qorix_core_remove_state_handler(&g_handlers);
    return QORIX_STATUS_SUCCESS;
}

} // namespace

extern "C" {
QORIX_API qorix_loadable_module_function_table_t block_module_module_interface = {
    QORIX_API_VERSION, load, shutdown, nullptr, SMODF_NONE};
}
