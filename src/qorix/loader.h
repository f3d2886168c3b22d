// Module loading: dlopen of DIR/NAME.so, the table NAME_module_interface, its load and shutdown,
// and the registries of what modules offer (console commands, applications, state handlers).
#ifndef QORIX_LOADER_H
#define QORIX_LOADER_H

#include <string>
#include <vector>

#include "platform/qorix.h"

/* Called once a module's image is mapped and before its load function runs, with its dlopen
 * handle: a program may look up there what the module and the libraries it brings offer to be
 * watched (the toolkit's usage observer, say), before the module's load makes use of them. The
 * toolkit's log sink, when the image has one (osptk_set_log_sink), is connected to the host's
 * log by every load, before this hook. */
typedef void (*qorix_module_open_hook_t)(void *dl_handle, const char *name, void *ctx);
QORIX_API void qorix_module_set_open_hook(qorix_module_open_hook_t hook, void *ctx) noexcept;

/* Loads a module; on failure returns its status and says why in *error. A failed load leaves
 * nothing registered. */
QORIX_API qorix_status_t qorix_module_load(const char *dir, const char *name,
                                           std::string *error) noexcept;
/* Calls the module's shutdown, drops what it registered and unloads it. Shutdown is called at
 * once; the image is unmapped only once every call the host made into the module (below) has
 * returned. */
QORIX_API qorix_status_t qorix_module_unload(const char *name, std::string *error) noexcept;
QORIX_API bool qorix_module_is_loaded(const char *name) noexcept;

/* What these hand out belongs to the module and is valid only while it stays loaded: to call
 * into a module, use qorix_application_execute, qorix_console_execute or the session's states,
 * which keep the module mapped while its function runs. */
QORIX_API qorix_api_interface_t *qorix_api_find(const char *name) noexcept;
QORIX_API qorix_application_interface_t *qorix_application_find(const char *name) noexcept;
/* Runs a registered application on a session; false when no such application exists. */
QORIX_API bool qorix_application_execute(qorix_core_session_t *session, const char *name,
                                         const char *arg) noexcept;

/* Snapshot of the registered state-handler tables, in registration order. */
QORIX_API std::vector<const qorix_state_handler_table_t *> qorix_state_handlers();

/* Host-internal. Runs the console command `name` with cmd; false when none is registered. */
bool qorix_api_call(const char *name, const char *cmd, qorix_core_session_t *session,
                    qorix_stream_handle_t *stream, qorix_status_t *status) noexcept;
/* Host-internal. Runs one handler of every registered table that has it, in registration order,
 * on the calling thread. */
void qorix_state_handlers_run(qorix_core_session_t *session,
                              qorix_state_handler_t qorix_state_handler_table_t::*handler) noexcept;
/* The completion texts registered with qorix_console_set_complete, in order. */
QORIX_API std::vector<std::string> qorix_console_completions();

#endif
