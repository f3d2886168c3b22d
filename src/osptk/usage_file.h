// The usage file of a route table: where the file: transport appends its usage indications, one
// JSON line each (docs/usage_file.md).
//
// One object per file for the whole process, shared by every provider whose table it belongs to,
// so all their records go through one descriptor and one mutex. The descriptor is opened at the
// first record and closed by OSPPCleanup; the next record opens it again.
#ifndef OSPTK_USAGE_FILE_H
#define OSPTK_USAGE_FILE_H

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace osptk {

class UsageFile {
  public:
    explicit UsageFile(std::string path) : path_(std::move(path)) {}
    UsageFile(const UsageFile &) = delete;
    UsageFile &operator=(const UsageFile &) = delete;
    ~UsageFile();

    const std::string &path() const { return path_; }

    // Appends line (a whole record, its newline included) with one write; 0, or a toolkit error
    // number when the file cannot be opened or written.
    int append(std::string_view line);

    void close();
    int records_written();
    void forget_records_written();

  private:
    // 0, or the errno of the write that failed; called with mutex_ held.
    int write_all(int fd, std::string_view bytes);

    const std::string path_;
    std::mutex mutex_; // guards the rest; held for the whole write of one record
    int fd_ = -1;
    bool torn_ = false; // the last record was cut short: the file ends inside a line
    int records_ = 0;   // since the last osptk_test_reset
};

// The usage file beside the route table at table_path: the table's name with its last
// extension replaced by ".usage.jsonl" (appended when it has none), made absolute so that a
// later change of the current directory does not move it.
std::string usage_path_of(const std::string &table_path);

// The one object for that file, made at first use.
std::shared_ptr<UsageFile> usage_file_for(const std::string &usage_path);

// OSPPCleanup: closes every usage file's descriptor.
void close_usage_files();

// For the test entry points: records written since the last reset, across every usage file,
// and why the last record could not be written.
int usage_records_written();
void forget_usage_records_written();
std::string last_usage_error();
void forget_usage_error();

} // namespace osptk

#endif
