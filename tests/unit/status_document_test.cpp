/*
 * Checks the JSON text that status_document makes of a Supervisor::Status: its size against the
 * bound, the cut of long last lines, and the time left to a restart. The tests fill the status by
 * hand, so no supervisor or core runs, and parse the text back to compare single values. Expected
 * sizes are built from the hub's own constants, so they move with them.
 */
#include "service/hub/api/status_document.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using helper::hub::CoreEnd;
using helper::hub::CoreLaunch;
using helper::hub::CoreState;
using helper::hub::EndHistory;
using helper::hub::HelperFacts;
using helper::hub::status_document;
using helper::hub::Supervisor;

// Everything at its largest: the longest path a start document can hold, of
// the characters that escape the widest, the widest numbers, every end kept
// with every line longer than its cut.
Supervisor::Status largest() {
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
    Supervisor::Status s;
    s.port = std::numeric_limits<std::uint16_t>::max();
    s.core.phase = CoreState::Phase::restarting;
    s.core.pid = u32;
    s.core.exit_code = u32;
    // The minimum prints wider than the maximum: -2147483648 takes 11 characters, 2147483647 takes
    // 10.
    s.core.signal = std::numeric_limits<int>::min();
    s.core.restarts = std::numeric_limits<unsigned>::max();
    s.core.restart_due = std::chrono::steady_clock::time_point::max();
    CoreLaunch launch;
    launch.run = u64;
    launch.path = std::string(helper::hub::RouteTable::max_start_body, '\x7f');
    launch.restart = helper::hub::RestartMode::on_failure;
    s.launch = launch;
    for (std::size_t i = 0; i < EndHistory::kept; ++i) {
        CoreEnd end;
        end.run = u64;
        end.pid = u32;
        end.status = helper::platform::ExitStatus{u32, std::numeric_limits<int>::min()};
        end.asked = helper::hub::EndCause::shutdown;
        end.started = std::chrono::system_clock::time_point{};
        end.ended = std::chrono::system_clock::time_point::max();
        end.last_lines.assign(CoreEnd::last_lines_kept, std::string(4 * helper::hub::status_line_bytes, '\x01'));
        s.ends.push_back(end);
    }
    // One below the maximum still has 20 digits, so the range stays in order and nothing is lost
    // in width.
    s.oldest_entry = u64 - 1;
    s.newest_entry = u64;
    s.run_epoch = "ffffffffffffffff";
    s.watchers = std::numeric_limits<std::size_t>::max();
    return s;
}

TEST(StatusDocument, TheLargestStaysWithinTheBoundAndParses) {
    const std::string doc = status_document(largest(), {"99999.99999.99999", 4294967295u}, {});
    EXPECT_LE(doc.size(), helper::hub::max_status_document_bytes);
    // The bound is not loose by more than its fixed allowances.
    EXPECT_GT(doc.size(), helper::hub::max_status_document_bytes - helper::hub::status_fixed_bytes -
                              EndHistory::kept * helper::hub::status_end_fixed_bytes);
    boost::system::error_code ec;
    const auto value = boost::json::parse(doc, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto& line = value.at("ends").at(0).at("last_lines").at(0).as_string();
    // The bytes are counted before escaping, and the mark for the cut, the three bytes of U+2026,
    // comes on top of status_line_bytes.
    EXPECT_EQ(std::string(line.data(), line.size()),
              std::string(helper::hub::status_line_bytes, '\x01') + "\xe2\x80\xa6");
}

TEST(StatusDocument, ALongLineIsCutAtACharacterBoundary) {
    Supervisor::Status s;
    s.run_epoch = "0000000000000001";
    CoreEnd end;
    // A three-byte character across the cut: it goes whole.
    end.last_lines = {std::string(helper::hub::status_line_bytes - 1, 'a') + "\xe2\x82\xac" + "tail",
                      std::string(helper::hub::status_line_bytes, 'b')};
    s.ends.push_back(end);
    const auto value = boost::json::parse(status_document(s, {"1", 1}, {}));
    const auto& lines = value.at("ends").at(0).at("last_lines").as_array();
    // With a cut at N bytes, N - 1 letters leave room for one byte of the three, so the whole
    // character is dropped and N - 1 letters stay before the mark.
    EXPECT_EQ(lines.at(0).as_string(), std::string(helper::hub::status_line_bytes - 1, 'a') + "\xe2\x80\xa6");
    // Exactly N bytes are within the limit: no cut and no mark.
    EXPECT_EQ(lines.at(1).as_string(), std::string(helper::hub::status_line_bytes, 'b'));
}

TEST(StatusDocument, NextRestartCountsDownToTheDueTimeAndNeverBelowZero) {
    // The same instant makes the due time and is passed in as the present, so the result is exact
    // however slowly the test runs: 1500 ms ahead gives 1500, 20 ms past gives 0 and not -20.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [due, left] :
         {std::pair{now + std::chrono::milliseconds(1500), 1500}, std::pair{now - std::chrono::milliseconds(20), 0}}) {
        Supervisor::Status s;
        s.run_epoch = "0000000000000001";
        s.core.phase = CoreState::Phase::restarting;
        s.core.restart_due = due;
        const auto value = boost::json::parse(status_document(s, {"1", 1}, now));
        EXPECT_EQ(value.at("core").at("next_restart_in_ms").as_int64(), left);
    }
}

}  // namespace
