// Shared test helper for checking error messages: runs a piece of code and
// gives back the message of the error it throws, so tests can compare the
// exact text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace oxa::test {

// The message of the Error that f throws, or "" when it throws none. Errors of
// other types pass through and fail the test.
template <class Error = std::runtime_error, class F>
std::string messageOf(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

}  // namespace oxa::test
