/*
 * Checks how reports are rationed and how their text is built. The limiter tests drive a limiter
 * through a clock they move by hand, so minutes pass without waiting, and compare its verdicts as
 * words. The text tests check escaping, the cut to the character limit and the closing count of
 * reports left out.
 */
#include "platform/client_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using helper::platform::client_report_max_chars;
using helper::platform::client_report_text;
using helper::platform::ReportLimiter;
using namespace std::chrono_literals;

// A limiter of a burst of 3 a minute on a clock the test moves.
struct Limited {
    // Declared before the limiter, whose clock reads it through this; a copy of the struct would
    // still read the original's time.
    std::chrono::steady_clock::time_point now{};
    ReportLimiter limiter{[this] { return now; }, 3, 1min};

    // The verdicts for `n` reports at the present time, as "report", "left out"
    // or "summary of N".
    std::vector<std::string> reports(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            const auto v = limiter.admit();
            // A summary is an admitted report with a nonzero count, so refusal is tested first.
            out.push_back(!v.report         ? "left out"
                          : v.left_out == 0 ? "report"
                                            : "summary of " + std::to_string(v.left_out));
        }
        return out;
    }
};

using Verdicts = std::vector<std::string>;

TEST(ReportLimiter, ABurstThenOneSummaryAMinuteWhileTheFloodLasts) {
    Limited l;
    EXPECT_EQ(l.reports(5), (Verdicts{"report", "report", "report", "left out", "left out"}));
    l.now += 59s;
    EXPECT_EQ(l.reports(2), (Verdicts{"left out", "left out"})) << "still the first minute";
    l.now += 1s;
    // The 4 are the two refused at 0 s and the two at 59 s; the two refused here start the next
    // count.
    EXPECT_EQ(l.reports(3), (Verdicts{"summary of 4", "left out", "left out"}))
        << "the summary alone goes out in the minute after it";
    l.now += 1min;
    EXPECT_EQ(l.reports(1), (Verdicts{"summary of 2"}));
    l.now += 10min;
    EXPECT_EQ(l.reports(1), (Verdicts{"report"})) << "a minute with nothing left out ends the flood";
    // The report just before used one of the three, so two more pass.
    EXPECT_EQ(l.reports(3), (Verdicts{"report", "report", "left out"})) << "and the burst is whole again";
}

TEST(ReportLimiter, ReportsThatKeepWithinTheBurstAreNeverLeftOut) {
    Limited l;
    for (int minute = 0; minute < 5; ++minute) {
        EXPECT_EQ(l.reports(3), (Verdicts{"report", "report", "report"})) << "minute " << minute;
        l.now += 1min;
    }
}

TEST(ReportLimiter, ALateSummaryCountsEveryReportLeftOutBeforeIt) {
    Limited l;
    // The first 3 use up the burst, so exactly 1000 are left out.
    l.reports(3 + 1000);
    l.now += 1h;
    EXPECT_EQ(l.reports(1), (Verdicts{"summary of 1000"}));
}

std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx): the two bytes c3 bc count as one.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

TEST(ClientReportText, IsVisibleCutToItsLimitAndEndsWithTheCount) {
    EXPECT_EQ(client_report_text("the core file /tmp/a\nb is not owned by root", 0),
              "the core file /tmp/a\\nb is not owned by root");
    EXPECT_EQ(client_report_text("short", 1), "short (1 report of this kind left out since the last one)");
    // The third argument names further characters to escape: % is 0x25, and the last 1 is the
    // text's own.
    EXPECT_EQ(client_report_text("100%1", 0, "%"), "100\\x251");

    // 1211 characters in 1212 bytes, so counting bytes would give a different length.
    const std::string path = "/" + std::string(600, 'a') + "\xc3\xbc" + std::string(600, 'b') + "/core.exe";
    for (const std::uint64_t left_out : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{123456789}}) {
        const std::string text = client_report_text(path, left_out);
        // The length stays the same however many digits the count has, so a longer ending leaves
        // less of the path.
        EXPECT_EQ(code_points(text), client_report_max_chars) << text;
        EXPECT_TRUE(text.starts_with("/aaa")) << text;
        const std::string end = left_out == 0
                                    ? "/core.exe"
                                    : std::to_string(left_out) + " reports of this kind left out since the last one)";
        EXPECT_TRUE(text.ends_with(end)) << text;
        EXPECT_NE(text.find("..."), std::string::npos) << text;
    }
    // Escapes count as what the reader sees: a line of line feeds is cut after escaping.
    EXPECT_EQ(code_points(client_report_text(std::string(400, '\n'), 0)), client_report_max_chars);
}

}  // namespace
