/*
 * Checks journal_prefix, which compares a "device:inode" text with two numbers and gives the
 * priority mark for a log line, or nothing if they differ. The text and the numbers are plain
 * arguments, so the cases need no real stream.
 */
#include "platform/system_log.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using helper::platform::journal_prefix;
using helper::platform::Severity;

// The journal's stream is named "device:inode" in decimal; anything else,
// or another stream, leaves the line as it is.
TEST(JournalPrefix, OnlyTheStreamJournalStreamNamesGetsAPriority) {
    // The text must be two unsigned numbers around one colon and nothing else: signs, blanks and
    // further characters are refused. The out-of-range inode is 2^64, one more than the type
    // holds, and must not wrap round to 0.
    constexpr std::uint64_t dev = 64769, ino = 1234567;
    struct Case {
        const char* value;
        Severity severity;
        std::string_view want;
    } cases[] = {
        {"64769:1234567", Severity::error, "<3>"},
        {"64769:1234567", Severity::warning, "<4>"},
        {"64769:1234567", Severity::information, "<6>"},
        {nullptr, Severity::error, ""},
        {"", Severity::error, ""},
        {"64769:1234568", Severity::error, ""},   // another file
        {"64768:1234567", Severity::error, ""},   // another device
        {"1234567:64769", Severity::error, ""},   // swapped
        {"64769", Severity::error, ""},
        {"64769:", Severity::error, ""},
        {":1234567", Severity::error, ""},
        {"64769:1234567x", Severity::error, ""},
        {"64769:1234567:1", Severity::error, ""},
        {" 64769:1234567", Severity::error, ""},
        {"+64769:1234567", Severity::error, ""},
        {"-64769:1234567", Severity::error, ""},
        {"64769:18446744073709551616", Severity::error, ""},  // out of range
    };
    for (const auto& c : cases)
        EXPECT_EQ(journal_prefix(c.severity, c.value, dev, ino), c.want) << (c.value ? c.value : "(unset)");
}

// 2^64 - 1 is just below the number refused above, so the range check must still let it through on
// both sides.
TEST(JournalPrefix, TheLargestNumbersAreRead) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::string value = std::to_string(max) + ":" + std::to_string(max);
    EXPECT_EQ(journal_prefix(Severity::error, value.c_str(), max, max), "<3>");
}

}  // namespace
