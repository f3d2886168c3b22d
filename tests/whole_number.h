// Whole numbers a test reads from what the code under test wrote or said, or from the
// environment, through the tree's one reader (src/common/parse_int.h): a text that is not one
// fails the test, naming the text, rather than reading as 0 or as its first digits.
#ifndef ZELKOR_TESTS_WHOLE_NUMBER_H
#define ZELKOR_TESTS_WHOLE_NUMBER_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "parse_int.h"

// The number the whole of text is; 0, and a failure, when it is none.
template <class T> T whole_number(std::string_view text) {
    T value{};
    if (!zelkor::parse_int(text, &value)) {
        ADD_FAILURE() << "'" << text << "' is not a whole number of its type";
        return T{};
    }
    return value;
}

// The first field of text: blanks before it skipped, up to the next blank or line end.
inline std::string_view first_field(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    return text.substr(0, text.find_first_of(" \t\r\n"));
}

// The number in the environment variable name; fallback when it is not set, and also, with a
// failure, when it is not a number.
template <class T> T env_number(const char *name, T fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr) {
        return fallback;
    }
    T value{};
    if (!zelkor::parse_int(text, &value)) {
        ADD_FAILURE() << name << " '" << text << "' is not a whole number of its type";
        return fallback;
    }
    return value;
}

#endif
