// What the fuzz targets share: turning the fuzzer's bytes into C strings and buffer sizes, a
// scratch folder of the process's own, and a log sink that formats every line but keeps none.
#ifndef ZELKOR_FUZZ_SUPPORT_H
#define ZELKOR_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "log.h"

namespace zelkor_fuzz {

// Reads the fuzzer's bytes front to back; past the end everything reads as 0 / empty.
class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() {
        if (at_ >= size_) {
            return 0;
        }
        return data_[at_++];
    }

    // A buffer size from 0 to 1023, or with the top bit of the first byte, one of the edges
    // where off-by-one faults live (0, 1, 2, and the helpers' own 511, 512 and 513).
    size_t size() {
        uint8_t hi = byte();
        uint8_t lo = byte();
        if ((hi & 0x80) != 0) {
            static const size_t kEdges[] = {0, 1, 2, 3, 511, 512, 513, 1024};
            return kEdges[lo % (sizeof(kEdges) / sizeof(kEdges[0]))];
        }
        return (static_cast<size_t>(hi & 0x03) << 8) | lo;
    }

    // The rest as one text, cut at its first NUL as a C caller would see it.
    std::string rest() {
        std::string text(reinterpret_cast<const char *>(data_ + at_), size_ - at_);
        at_ = size_;
        text.resize(strnlen(text.c_str(), text.size()));
        return text;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// An output buffer of exactly the size asked for, on the heap so that the address sanitizer
// sees a write one byte past its end; NULL for size 0 half of the time.
class OutBuffer {
  public:
    OutBuffer(size_t size, bool null_when_empty)
        : storage_(size > 0 ? static_cast<char *>(malloc(size)) : nullptr), size_(size),
          null_(size == 0 && null_when_empty) {
        if (storage_ != nullptr) {
            memset(storage_, 'X', size);
        }
    }
    ~OutBuffer() { free(storage_); }
    OutBuffer(const OutBuffer &) = delete;
    OutBuffer &operator=(const OutBuffer &) = delete;

    // Size 0 without NULL: a guard byte the helper must leave alone.
    char *data() { return null_ ? nullptr : (storage_ != nullptr ? storage_ : &guard_); }
    size_t size() const { return size_; }

    // The helpers promise a terminated text in any buffer of at least one byte, and never to
    // write into one of none.
    void check() const {
        if (size_ > 0 && memchr(storage_, '\0', size_) == nullptr) {
            fprintf(stderr, "output of %zu bytes not terminated\n", size_);
            abort();
        }
        if (size_ == 0 && guard_ != 'G') {
            fprintf(stderr, "write into a buffer of size 0\n");
            abort();
        }
    }

  private:
    char *storage_;
    size_t size_;
    bool null_;
    char guard_ = 'G';
};

// A folder of this process's own under the system's temporary folder, made once and removed
// when the process exits (a run that found something leaves it for a look).
inline const std::string &scratch_dir() {
    static const std::string dir = [] {
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelkor-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        return std::string(name.data());
    }();
    // Registered once the name exists, so it runs before the name is destroyed.
    static const bool removed_at_exit = atexit([] {
                                            std::error_code ignored;
                                            std::filesystem::remove_all(scratch_dir(), ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return dir;
}

inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        perror(path.c_str());
        abort();
    }
    fclose(f);
}

// Every line the module logs is formatted (so a bad argument shows) and then dropped.
inline void quiet_log() {
    qorix_log_set_level(QORIX_LOG_DEBUG);
    qorix_log_set_sink(
        [](void *, qorix_log_level_t, const char *text, qorix_size_t len) {
            // Reading the whole text is what a real sink does.
            volatile char last = len > 0 ? text[len - 1] : '\0';
            (void)last;
        },
        nullptr);
}

} // namespace zelkor_fuzz

#endif
