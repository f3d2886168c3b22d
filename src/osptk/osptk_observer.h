// Watching what the toolkit sends: a program that runs calls through the toolkit (the qorix
// program's scenarios) registers an observer to show each usage indication it sent.
#ifndef OSPTK_OBSERVER_H
#define OSPTK_OBSERVER_H

#include <cstddef>

#include "platform/osptk.h"

#define OSPTK_OBSERVER_API __attribute__((visibility("default")))

/* Called on the reporting thread, after a transport accepted a usage indication, with the
 * transaction's id and the usage record as one line of JSON (the format of the usage file,
 * without its line end). */
typedef void (*osptk_usage_observer_t)(void *ctx, OSPTUINT64 transaction_id, const char *record,
                                       size_t length);

/* NULL removes the observer. Set it before calls start. */
OSPTK_OBSERVER_API void osptk_set_usage_observer(osptk_usage_observer_t observer, void *ctx);

/* Transactions alive in the toolkit: a program checks that finished calls left none behind. */
OSPTK_OBSERVER_API int osptk_live_transactions();

#endif
