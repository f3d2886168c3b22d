// The usage file of a route table: where the file: transport appends its usage indications, one
// JSON line each (docs/usage_file.md).
//
// One object per file for the whole process, shared by every provider whose table it belongs to,
// so all their records go through one descriptor and one mutex. The descriptor is opened at the
// first record and closed by OSPPCleanup; the next record opens it again. Each write holds the
// file's exclusive flock, which every process's writer of the file takes for its writes alone;
// under it a cut-off last line (a writer that died or failed, in any process) is set aside
// before the write, so that every line of the file is one whole record.
//
// Records of calls on different threads meet here. One thread writes at a time; the records that
// arrive meanwhile wait, and the next writer takes them all in one write, so that the file takes
// as many records per write as there are calls waiting rather than one record each. Those
// waiting sleep (a futex each) and never spin: on a busy machine a spinning waiter takes the
// core the writer needs.
#ifndef OSPTK_USAGE_FILE_H
#define OSPTK_USAGE_FILE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

namespace osptk {

class UsageFile {
  public:
    explicit UsageFile(std::string path) : path_(std::move(path)) {}
    UsageFile(const UsageFile &) = delete;
    UsageFile &operator=(const UsageFile &) = delete;
    ~UsageFile();

    const std::string &path() const { return path_; }

    // Appends line (a whole record, its newline included), never split between writes nor mixed
    // with another record; returns once it is written: 0, or a toolkit error number when the file
    // cannot be opened or written, with *why (when given) as "PATH: cannot write: reason".
    // Records are written in the order their appends took the mutex.
    int append(std::string_view line, std::string *why = nullptr);

    void close();
    int records_written();
    void forget_records_written();

  private:
    // A record waiting to be written, on its appender's stack; or, with no line, a close.
    struct Waiting {
        // kQueued, then kAsleep once its thread sleeps on state; then kWrite (its thread writes
        // next) or kDone.
        enum State : int { kQueued, kAsleep, kWrite, kDone };
        std::string_view line;
        bool close = false;
        const char *what = nullptr; // why it failed: "cannot open", "cannot write"
        int error = 0;              // the errno of that failure
        Waiting *next = nullptr;    // the next in the queue, then among those written
        std::atomic<int> state{kQueued};
    };

    // Queues an entry and returns once it is done: the thread that finds nobody writing writes
    // what is queued, and goes on while more arrives, for a few batches at most; then the first
    // of those still queued writes. The threads of records written are woken by those that
    // arrive meanwhile, and the rest by the writer when it stops.
    void run(Waiting &me);
    // Sleeps while the entry is queued; kWrite or kDone.
    static int wait_turn(Waiting &me);
    // Up to most (all: -1) of the entries written whose threads still sleep, as a list; under
    // mutex_.
    Waiting *take_written(int most);
    // Tells each entry of the list that it is done.
    static void wake(Waiting *list);
    // Gives an entry its state, and wakes its thread if it sleeps. The entry may be gone as soon
    // as its state changes, so nothing reads or writes it after.
    static void release(Waiting *w, int state);
    // Writes the batch (a list) in order, as one write while nothing fails, and makes the closes
    // among it; each entry gets its outcome. Returns the records written. Only the writer calls
    // it, mutex_ released.
    int write_batch(Waiting *batch);
    // Takes the file's exclusive lock for one write, and sets aside a cut-off last line under it.
    void take_for_write();
    // Writes the parts as one text: 0, or the errno of the write that failed; *written is how
    // much went out either way. The parts are used up as they go.
    static int write_all(int fd, iovec *parts, size_t count, size_t *written);

    const std::string path_;
    std::mutex mutex_;        // guards the queue, writing_ and records_; held only briefly
    Waiting *head_ = nullptr; // entries waiting for the next write, in order
    Waiting *tail_ = nullptr;
    Waiting *written_ = nullptr; // entries written whose threads are still to be woken
    bool writing_ = false;       // a thread is writing: fd_ and batch_parts_ are its own
    int records_ = 0;            // since the last osptk_test_reset
    std::vector<iovec> batch_parts_;
    int fd_ = -1;
    off_t end_ = -1; // the file's size after this process's last write to fd_; -1: unknown
};

// The usage file beside the route table at table_path: the table's name with its last
// extension replaced by ".usage.jsonl" (appended when it has none), made absolute so that a
// later change of the current directory does not move it.
std::string usage_path_of(const std::string &table_path);

// A file beside a route table: the table's path made absolute, with its last extension replaced
// by extension (appended when it has none). The usage file's and ospd's store's names.
std::string path_beside_table(const std::string &table_path, const char *extension);

// The one object for that file, made at first use.
std::shared_ptr<UsageFile> usage_file_for(const std::string &usage_path);

// OSPPCleanup: closes every usage file's descriptor.
void close_usage_files();

// For the test variant: records written since the last reset, across every usage file.
int usage_records_written();
void forget_usage_records_written();

} // namespace osptk

#endif
