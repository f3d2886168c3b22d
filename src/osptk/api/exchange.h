// The exchange layer: a transaction's request and usage as messages, through the provider's
// service points in list order, in rounds. A route table always answers; an OSP server's attempt
// may fail, and then the next service point is tried. After a whole round of failures the next
// round starts http-retry-delay seconds later, at most http-retry-limit times; then the last
// attempt's failure is the result. Every failed attempt is logged once, with its service point
// and its reason.
#ifndef OSPTK_EXCHANGE_H
#define OSPTK_EXCHANGE_H

#include <memory>
#include <string>

#include "api/transaction.h"
#include "usage/spool.h"

namespace osptk {

// The request of t, answered into t. Call under t's lock. 0 or the error the request returns;
// *authorised is the number of destinations the answer holds.
int authorise(Transaction &t, unsigned *authorised);

// The usage indication of t, to the service point that answered it (a route table's usage file,
// or the provider's servers from that one on). Call under t's lock. 0 or the error the report
// returns; on 0, *record is the usage record as the usage file has it.
// A report that no server took goes to the provider's spool, when it has one; once it is there
// the result is 0, and OSPTK_ERR_SPOOL_NOT_KEPT when the spool could not keep it (or the
// provider has none, its folder not fit for one).
int report(Transaction &t, std::string *record);

// One round of a spooled indication (its message as it was first sent) over the provider's
// servers, health and all, from its issuer on (the service point of that URL); its failure
// lines name transaction_id.
Delivery deliver(const Provider &p, const std::string &issuer, const std::string &issuer_store,
                 OSPTUINT64 transaction_id, const Outbox &outbox);

// p as its spool reaches it: its servers, whether its transport runs, deliver above.
std::unique_ptr<Outlet> outlet_of(const Provider &p);

// The provider goes: what its service points' collapsed failure lines held back is said.
void say_held_back(const Provider &p) noexcept;

} // namespace osptk

#endif
