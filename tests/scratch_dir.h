// A folder of a run's own for the files a test writes: made with mkdtemp under $TMPDIR (else
// /tmp), so that two runs of the suite at once (a developer's and CI's, or the plain and the
// sanitizer builds) never share a name, and removed with all it holds.
#ifndef ZELKOR_TESTS_SCRATCH_DIR_H
#define ZELKOR_TESTS_SCRATCH_DIR_H

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// Makes a new, empty folder whose name starts with `prefix` (a test's name may be in it: a
// slash of a parameterised test's name becomes '_') and returns its path. Throws when it cannot,
// which fails the test that asked.
inline std::filesystem::path make_scratch_dir(std::string_view prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string name(prefix);
    std::replace(name.begin(), name.end(), '/', '_');
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                                std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

// The same folder owned: removed, with what it holds, when the object goes.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view prefix) : path_(make_scratch_dir(prefix)) {}
    ScratchDir(ScratchDir &&other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ScratchDir &operator=(ScratchDir &&) = delete;
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }

    const std::filesystem::path &path() const { return path_; }
    std::string string() const { return path_.string(); }
    std::filesystem::path operator/(const std::filesystem::path &name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

#endif
