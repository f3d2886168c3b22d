// The usage spool: usage indications that no server took, kept until one does (docs/wire.md,
// "The usage spool").
//
// One SQLite database per spool folder, shared by every provider of every process of the user
// that keeps its spool there. Each record keeps the URL of the service point that issued its
// transaction; whichever provider lists that URL delivers it, to the issuer first. A delivery
// thread per folder and process claims records for a while (a lease), so that two processes do
// not send one at once, renewing the claim as it goes, and removes each once a server took it.
// A message that a server refuses as such (HTTP 400, 413), or that is refused finally, is kept
// apart as a dead letter, never sent again and never dropped.
#ifndef OSPTK_SPOOL_H
#define OSPTK_SPOOL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire/messages.h"

namespace osptk {

struct SpoolFolder;

// What one delivery of a spooled message came to.
struct Delivery {
    enum class Outcome {
        Delivered, // a server took it
        Refused,   // a final refusal, result its error number: kept as a dead letter
        Dead,      // the message itself was refused (HTTP 400, 413): a dead letter
        Kept,      // no server took it now
    };
    Outcome outcome = Outcome::Kept;
    int result = 0;
    std::string by;  // the URL that answered or refused it
    std::string why; // for a dead letter: why the message was refused
};

// A provider as its spool reaches it: the spool sits below the providers and their exchanges,
// which deliver what it keeps through this.
class Outlet {
  public:
    virtual ~Outlet() = default;
    // The URLs of the provider's servers, in its order; they never change.
    virtual const std::vector<std::string> &servers() const noexcept = 0;
    // Whether its transport still runs (not abandoned by the provider's deletion).
    virtual bool running() const noexcept = 0;
    // One delivery of a message of a transaction issued by issuer (a URL), over its servers;
    // issuer_store is the identity of the store that issued it, as its answer said ("" when it
    // said none), which tells the issuer's own refusal from another server's; transaction_id
    // is the transaction's, for the lines that name it.
    virtual Delivery deliver(const std::string &issuer, const std::string &issuer_store,
                             OSPTUINT64 transaction_id, const Outbox &outbox) const = 0;
};

class Spool {
  public:
    // The spool of a provider with servers. A database in the folder is opened now; a missing
    // one is made by the first record to keep. Null, with a line saying why, when the folder is
    // not fit for it (not this user's, writable by others, a symbolic link); the provider's
    // reports then fail as without a spool.
    static std::unique_ptr<Spool> open(std::unique_ptr<Outlet> outlet);
    // Delivery through the provider starts: call once the provider holds this spool.
    void start();
    ~Spool(); // stops delivery (the provider's transport was abandoned first) and logs what waits
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Keeps the message of a transaction issued by issuer (a URL; issuer_store the identity of
    // the store behind it, or "") until a server takes it: 0 once it is durable, else
    // OSPTK_ERR_SPOOL_NOT_KEPT (the spool at its bound, storage that failed), with a line saying
    // which.
    int put(const std::string &issuer, const std::string &issuer_store, OSPTUINT64 transaction_id,
            const wire::Ids &ids, const std::string &body);

    // Keeps a message a server refused as such as a dead letter, with the reason, and says so.
    void put_aside(const std::string &issuer, const std::string &issuer_store,
                   OSPTUINT64 transaction_id, const wire::Ids &ids, const std::string &body,
                   const std::string &reason);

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
    // What waits, read the same way, for URLs that no live provider of the process lists, so
    // that nothing here delivers it; by URL.
    struct Orphan {
        std::string issuer;
        IssuerCounts counts;
    };
    bool read_orphans(std::vector<Orphan> *out, std::string *why) const;

  private:
    Spool(std::shared_ptr<SpoolFolder> folder, std::unique_ptr<Outlet> outlet);

    std::shared_ptr<SpoolFolder> folder_;
    std::unique_ptr<Outlet> outlet_;
};

// The folder spools are kept in: $OSPTK_SPOOL_DIR, else $XDG_STATE_HOME/osptk/spool, else
// $HOME/.local/state/osptk/spool.
std::string spool_folder();

// Whether spools can be kept in folder as it is now: a folder of this user's that nobody else
// may write in, not a symbolic link; or one that is missing (*missing) and can be made, the
// nearest folder above it (*parent, when asked for and the folder is missing) being one this
// process may make folders in. False with *why.
bool spool_folder_usable(const std::string &folder, bool *missing, std::string *why,
                         std::string *parent = nullptr);

// Records waiting in the spools open in the process for a server that one of its live
// providers lists; and dead letters in those spools.
long spool_records_waiting();
long spool_dead_letters();

} // namespace osptk

#endif
