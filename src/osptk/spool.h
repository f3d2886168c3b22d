// The usage spool: usage indications that no server took, kept until one does (docs/wire.md,
// "The usage spool").
//
// One SQLite database per spool folder, shared by every provider of every process of the user
// that keeps its spool there. Each record keeps the URL of the service point that issued its
// transaction; whichever provider lists that URL delivers it, to the issuer first. A delivery
// thread per folder and process claims records for a while (a lease), so that two processes do
// not send one at once, and removes each once it is delivered or finally refused. A message
// that a server refuses as such (HTTP 400, 413) is kept apart as a dead letter, never sent
// again and never dropped.
#ifndef OSPTK_SPOOL_H
#define OSPTK_SPOOL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messages.h"

namespace osptk {

struct Provider;
struct SpoolFolder;

class Spool {
  public:
    // The spool of a provider with servers. A database in the folder is opened now; a missing
    // one is made by the first record to keep. Null, with a line saying why, when the folder is
    // not fit for it (not this user's, writable by others, a symbolic link); the provider's
    // reports then fail as without a spool.
    static std::unique_ptr<Spool> open(const Provider &p);
    // Delivery through the provider starts: call once p.spool holds this spool.
    void start();
    ~Spool(); // stops delivery (the provider's transport was abandoned first) and logs what waits
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Keeps the message of a transaction issued by issuer (a URL) until a server takes it:
    // 0 once it is durable, else an error number (the spool at its bound, storage that failed),
    // with a line saying which.
    int put(const std::string &issuer, OSPTUINT64 transaction_id, const wire::Ids &ids,
            const std::string &body);

    // Keeps a message a server refused as such as a dead letter, with the reason, and says so.
    void put_aside(const std::string &issuer, OSPTUINT64 transaction_id, const wire::Ids &ids,
                   const std::string &body, const std::string &reason);

    // A server answered: delivery, when something waits, goes at once rather than at its next
    // try.
    void kick() noexcept;

    // What waits for each of issuers (URLs), read from the database now over a connection of
    // its own, for an operator: not for the call path. False with *why when it cannot be read;
    // a database not made yet holds nothing.
    struct IssuerCounts {
        long waiting = 0;
        int64_t oldest_age_s = -1; // -1: none waits
        long dead_letters = 0;
    };
    bool read_issuers(const std::vector<std::string> &issuers, std::vector<IssuerCounts> *out,
                      std::string *why) const;

  private:
    Spool(std::shared_ptr<SpoolFolder> folder, const Provider &p);

    std::shared_ptr<SpoolFolder> folder_;
    const Provider &provider_;
};

// The folder spools are kept in: $OSPTK_SPOOL_DIR, else $XDG_STATE_HOME/osptk/spool, else
// $HOME/.local/state/osptk/spool.
std::string spool_folder();

// Whether spools can be kept in folder as it is now: a folder of this user's that nobody else
// may write in, not a symbolic link; or one that is missing (*missing) and can be made, the
// nearest folder above it being one this process may make folders in. False with *why.
bool spool_folder_usable(const std::string &folder, bool *missing, std::string *why);

// Records waiting in the spools open in the process for a server that one of its live
// providers lists; and dead letters in those spools.
long spool_records_waiting();
long spool_dead_letters();

} // namespace osptk

#endif
