/*
 * Makes and checks keyed transaction ids, and keeps hashes of stored indications in memory and in
 * an append-only text file. usage_ledger_for hands out one opened ledger per path. open has to
 * succeed before anything else is called: it fills the key that tag() reads, loads the earlier
 * hashes and leaves the descriptor remember() appends to. issue and issued both go through tag()
 * and take no lock, as the key stays fixed after opening and the sequence is atomic. stored and
 * remember share the set and the queue under mutex_.
 */
#include "usage_ledger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "fnv.h"
#include "ids.h"

namespace osptk {

namespace {

std::string hex(const unsigned char *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The length is compared first, so a key cut short or run long is refused: 32 bytes need exactly
// 64 characters. On false, out may already be partly overwritten.
bool unhex(const std::string &text, unsigned char *out, size_t n) {
    if (text.size() != 2 * n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        if (sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) {
            return false;
        }
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

// A short write goes on from where it stopped and an interrupted one is repeated. A write of
// nothing counts as failure, since repeating it could loop for ever.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

UsageLedger::~UsageLedger() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool UsageLedger::open(std::string *why) {
    // Made whole under another name and linked into place, so that two servers starting at
    // once agree on one key and none reads a half-written one.
    if (::access(path_.c_str(), F_OK) != 0) {
        if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
            *why = path_ + ": no random key";
            return false;
        }
        const std::string temporary = path_ + ".new." + std::to_string(::getpid());
        const int t = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The key is written and synced before the link below gives it its real name, so that name
        // cannot refer to a key that is not yet on disk.
        const bool made = t >= 0 &&
                          write_all(t, "key " + hex(secret_.data(), secret_.size()) + "\n") &&
                          ::fsync(t) == 0;
        // Saved here because close and unlink may change errno before the message is made.
        const int error = errno;
        if (t >= 0) {
            ::close(t);
        }
        if (!made) {
            ::unlink(temporary.c_str());
            *why = path_ + ": cannot write: " + std::strerror(error);
            return false;
        }
        if (::link(temporary.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
            const int e = errno;
            ::unlink(temporary.c_str());
            *why = path_ + ": cannot write: " + std::strerror(e);
            return false;
        }
        ::unlink(temporary.c_str());
    }
    // Read back even when just made: if another process linked its file first (EEXIST above), the
    // key in that file replaces the one drawn here.
    FILE *in = fopen(path_.c_str(), "re");
    if (in == nullptr) {
        *why = path_ + ": cannot read: " + std::strerror(errno);
        return false;
    }
    char line[256];
    bool keyed = false;
    size_t number = 0;
    std::lock_guard guard(mutex_);
    while (fgets(line, sizeof line, in) != nullptr) {
        ++number;
        char word[16] = {};
        char value[80] = {};
        if (number == 1) {
            keyed = sscanf(line, "%15s %79s", word, value) == 2 && strcmp(word, "key") == 0 &&
                    unhex(value, secret_.data(), secret_.size());
            if (!keyed) {
                break;
            }
            continue;
        }
        unsigned long long a = 0;
        unsigned long long b = 0;
        // A line cut by a crash is the last one: its indication was stored and is not
        // recognised again, which at worst keeps it twice.
        if (sscanf(line, "stored %16llx%16llx", &a, &b) == 2 && strchr(line, '\n') != nullptr) {
            // keep() applies its bound while loading too, so of a longer file the last kLedgerIds
            // distinct entries remain.
            keep({a, b});
        }
    }
    fclose(in);
    if (!keyed) {
        *why = path_ + ": line 1 is not a key";
        return false;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
        *why = path_ + ": cannot write: " + std::strerror(errno);
        return false;
    }
    // Sequences start at random, so that two runs are unlikely to issue the same id.
    sequence_.store(static_cast<uint32_t>(next_transaction_id() ^ (next_transaction_id() >> 32)));
    return true;
}

// The sequence is hashed as four big-endian bytes, so a ledger gives the same tags on any machine.
// The first four bytes of the MAC make the tag.
uint32_t UsageLedger::tag(uint32_t sequence) const {
    unsigned char data[4] = {
        static_cast<unsigned char>(sequence >> 24), static_cast<unsigned char>(sequence >> 16),
        static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence)};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), data, sizeof data, mac,
         &length);
    return (static_cast<uint32_t>(mac[0]) << 24) | (static_cast<uint32_t>(mac[1]) << 16) |
           (static_cast<uint32_t>(mac[2]) << 8) | mac[3];
}

OSPTUINT64 UsageLedger::issue() {
    uint32_t sequence = 0;
    // Sequence 0 is skipped when the counter wraps: after 0xffffffff it yields 0, and the next
    // draw gives 1. Sequence 5 with tag 0xabcdef01 makes the id 0x00000005abcdef01.
    while (sequence == 0) {
        sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
    }
    return (static_cast<OSPTUINT64>(sequence) << 32) | tag(sequence);
}

bool UsageLedger::issued(OSPTUINT64 transaction_id) const {
    const auto sequence = static_cast<uint32_t>(transaction_id >> 32);
    return sequence != 0 && tag(sequence) == static_cast<uint32_t>(transaction_id);
}

UsageLedger::Key UsageLedger::key_of(const wire::Ids &ids) {
    // The newline keeps the two ids apart: "ab" with "c" and "a" with "bc" would otherwise hash
    // alike.
    const std::string text = ids.message + '\n' + ids.component;
    return {fnv1a(text, kFnvOffset), fnv1a(text, 0x84222325cbf29ce4ull)};
}

void UsageLedger::keep(const Key &k) {
    // A key already held keeps its place and is not queued again, so set and queue hold the same
    // keys and dropping the oldest removes exactly one from both.
    if (!ids_.insert(k).second) {
        return;
    }
    order_.push_back(k);
    if (order_.size() > kLedgerIds) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
}

bool UsageLedger::stored(const wire::Ids &ids) const {
    const Key k = key_of(ids);
    std::lock_guard guard(mutex_);
    return ids_.count(k) != 0;
}

int UsageLedger::remember(const wire::Ids &ids, OSPTUINT64 transaction_id, std::string *why) {
    const Key k = key_of(ids);
    char line[80];
    snprintf(line, sizeof line, "stored %016llx%016llx %llu\n",
             static_cast<unsigned long long>(k.a), static_cast<unsigned long long>(k.b),
             static_cast<unsigned long long>(transaction_id));
    std::lock_guard guard(mutex_);
    keep(k);
    // One write of one short line, appended: never mixed with another server's on the file.
    if (!write_all(fd_, line)) {
        *why = path_ + ": cannot write: " + std::strerror(errno);
        return OSPC_ERR_TRAN_BAD_STATE;
    }
    return 0;
}

std::shared_ptr<UsageLedger> usage_ledger_for(const std::string &usage_path, std::string *why) {
    static std::mutex mutex;
    // Kept for the life of the process: a server looks its ledger up for every message.
    static std::map<std::string, std::shared_ptr<UsageLedger>> ledgers;
    std::lock_guard guard(mutex);
    std::shared_ptr<UsageLedger> ledger = ledgers[usage_path];
    if (!ledger) {
        ledger = std::make_shared<UsageLedger>(usage_path + ".ledger");
        if (!ledger->open(why)) {
            // The lookup above left an empty entry; removing it lets a later call try to open the
            // ledger again.
            ledgers.erase(usage_path);
            return nullptr;
        }
        ledgers[usage_path] = ledger;
    }
    return ledger;
}

} // namespace osptk
