#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace helper::platform {

// An error reported by the operating system: the system's message for the
// code and the code itself (a Win32 error code on Windows, errno elsewhere).
struct OsError {
    // Not an aggregate: a bare number must not pass for an error where a
    // result's value is a number too.
    OsError() = default;
    OsError(std::uint32_t code, std::string message) : code(code), message(std::move(message)) {}

    std::uint32_t code = 0;
    std::string message;

    // "{message} (os error {code})": the one form every client-visible text uses.
    std::string text() const;
};

// The calling thread's last error (GetLastError / errno).
OsError last_os_error();
// The system's message for a given code, trailing white space removed.
OsError os_error(std::uint32_t code);

}  // namespace helper::platform
