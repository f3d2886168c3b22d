// The ids the toolkit and ospd hand out: transaction ids and the ids of messages.
#ifndef OSPTK_IDS_H
#define OSPTK_IDS_H

#include "wire/messages.h"

namespace osptk {

// Unique within the process, never 0. Seeded from the clock so that ids of one run are unlikely
// to meet those of the runs before it; a counter of 64 bits does not wrap in practice.
OSPTUINT64 next_transaction_id();

namespace wire {

// Fresh ids for a message, unique within the process and unlikely to meet another's.
Ids new_ids();

} // namespace wire

} // namespace osptk

#endif
