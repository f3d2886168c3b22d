// The usage spool of a provider: usage indications that no server took, on disk until one does
// (docs/wire.md, "The usage spool").
//
// One file per provider, named after its servers' URLs, so that a host started again finds what
// the last one left and delivers it to the same servers. Records are appended whole and synced
// before the report returns; each is checked by its length and hash when read, so a record cut
// by a crash while it was being written (one never accepted) is recognised and removed. A
// cursor file beside it says how far delivery got; a crash between a delivery and the cursor's
// update delivers that record again, with the same message ids, which the server recognises.
#ifndef OSPTK_SPOOL_H
#define OSPTK_SPOOL_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"

namespace osptk {

struct Provider;
struct SpoolFile;

class Spool {
  public:
    // The spool of a provider with servers: its file opened (made when missing) and, when
    // records wait in it, their delivery started. Null, with a line saying why, when the folder
    // or the file cannot be made or read; the provider's reports then fail as without a spool.
    static std::unique_ptr<Spool> open(const Provider &p);
    ~Spool(); // stops delivery (the provider's transport was abandoned first) and logs what waits
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Appends the message and syncs it: 0 once it is on disk, else an error number (the spool at
    // its bound, or a write that failed), with a line saying which.
    int put(OSPTUINT64 transaction_id, const wire::Ids &ids, const std::string &body);

    // A server answered: delivery, when something waits, goes at once rather than at its next
    // try.
    void kick() noexcept;

  private:
    explicit Spool(std::shared_ptr<SpoolFile> file, const Provider &p);

    std::shared_ptr<SpoolFile> file_;
    const Provider &provider_;
};

// The folder spools are kept in: $OSPTK_SPOOL_DIR, else $XDG_STATE_HOME/osptk/spool, else
// $HOME/.local/state/osptk/spool.
std::string spool_folder();

// Records waiting in every spool open in the process.
long spool_records_waiting();

} // namespace osptk

#endif
