// Shared test helper for checking error messages: runs a piece of code and
// gives back the message of the error it throws, so tests can compare the
// exact text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "base/records.h"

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

// The message of any exception f throws, a Cancelled marked "Cancelled: " so
// that a test can tell it from a runtime error with the same text, or
// "<no exception>" when it throws none.
template <class F>
std::string operationMessageOf(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const Cancelled& error) {
        return std::string("Cancelled: ") + error.what();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no exception>";
}

}  // namespace oxa::test
