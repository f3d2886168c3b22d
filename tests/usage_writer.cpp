// Another process writing a usage file, as the toolkit's writer does: it opens the file for
// appending, takes its exclusive flock, writes PART and says "locked" on standard output. Given
// only PART it then dies with SIGKILL, still holding the lock, as a process killed halfway
// through a record; given REST too it waits for a line on standard input, writes REST and exits.
// Usage: usage_writer FILE PART [REST]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

bool write_whole(int fd, const char *text) {
    for (size_t done = 0, size = std::strlen(text); done < size;) {
        const ssize_t n = ::write(fd, text + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        return 2;
    }
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || !write_whole(fd, argv[2])) {
        return 3;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    if (argc == 3) {
        ::raise(SIGKILL);
        return 4;
    }
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr || !write_whole(fd, argv[3])) {
        return 5;
    }
    return 0;
}
