// The transaction record. The authorisation request, the destination list and the usage report
// each add their fields here as those operations arrive.
#ifndef OSPTK_TRANSACTION_H
#define OSPTK_TRANSACTION_H

#include "platform/osptk.h"

namespace osptk {

struct Transaction {
    explicit Transaction(OSPTPROVHANDLE opened_on) : provider(opened_on) {}

    // Deleting this provider deletes the transaction.
    OSPTPROVHANDLE provider;
};

} // namespace osptk

#endif
