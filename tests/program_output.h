// Running a program from a test, as an operator would from a shell: its standard output and
// exit status. And reading a file whole.
#ifndef ZELKOR_TESTS_PROGRAM_OUTPUT_H
#define ZELKOR_TESTS_PROGRAM_OUTPUT_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

struct Output {
    int status; // the exit code, -1 when the program did not exit normally
    std::string out;
    std::string err; // filled by callers that send standard error to a file
};

inline Output run(const std::string &command) {
    Output r{-1, {}, {}};
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) {
        r.out.append(buffer, n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
