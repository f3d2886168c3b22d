// What an OSP server keeps beside its usage file so that usage is stored only for transactions
// it authorised, and each indication once, across restarts (docs/usage_file.md, "The ledger").
//
// Transaction ids carry their own proof: the high 32 bits are a sequence number, the low 32 a
// keyed hash (HMAC-SHA-256) of it under a key kept in the ledger file, so that no id need be
// written per authorisation and a server started again still recognises the ids it issued.
// Indications stored are remembered by a hash of their message ids, appended to the ledger as
// they are stored; the last kLedgerIds of them are recognised.
#ifndef OSPTK_USAGE_LEDGER_H
#define OSPTK_USAGE_LEDGER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "messages.h"

namespace osptk {

// The error number of a usage indication for a transaction the server never authorised.
inline constexpr int kErrUnknownTransaction = 13100;

// How many stored indications a server recognises as repeats.
inline constexpr size_t kLedgerIds = 1000000;

class UsageLedger {
  public:
    explicit UsageLedger(std::string path) : path_(std::move(path)) {}
    UsageLedger(const UsageLedger &) = delete;
    UsageLedger &operator=(const UsageLedger &) = delete;
    ~UsageLedger();

    // Reads the ledger, or makes it (mode 0600) with a new key: false with *why when it cannot.
    bool open(std::string *why);

    const std::string &path() const { return path_; }

    // A new transaction id, never 0, that issued() recognises.
    OSPTUINT64 issue();
    bool issued(OSPTUINT64 transaction_id) const;

    // Whether an indication with these ids was stored.
    bool stored(const wire::Ids &ids) const;
    // Remembers them once the indication is stored: 0, or a toolkit error number with *why.
    int remember(const wire::Ids &ids, OSPTUINT64 transaction_id, std::string *why);

  private:
    struct Key {
        uint64_t a, b;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &k) const noexcept {
            return k.a ^ (k.b * 0x9e3779b97f4a7c15ull);
        }
    };
    uint32_t tag(uint32_t sequence) const;
    static Key key_of(const wire::Ids &ids);
    void keep(const Key &k); // under mutex_

    const std::string path_;
    std::array<unsigned char, 32> secret_{};
    std::atomic<uint32_t> sequence_{0};
    int fd_ = -1;
    mutable std::mutex mutex_; // guards the rest
    std::unordered_set<Key, KeyHash> ids_;
    std::deque<Key> order_; // oldest first, for the bound
};

// The ledger beside a usage file (its path with ".ledger" added), opened at first use and shared
// by every server of the process on that file; null with *why when it cannot be opened.
std::shared_ptr<UsageLedger> usage_ledger_for(const std::string &usage_path, std::string *why);

} // namespace osptk

#endif
