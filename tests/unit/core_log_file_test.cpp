// The rotating file's lines and when it moves on to a new file, against a
// set of files held in memory.
#include "platform/core_log_file.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace pf = helper::platform;

TEST(CoreLogFile, LineCarriesTimeRunAndPidAndStaysOneLine) {
    struct Case {
        std::int64_t ms;
        std::string text;
        bool helper;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0, "hello", false, "1970-01-01T00:00:00.000Z run=3 pid=1234 hello\n"},
        // Milliseconds kept, not rounded; the day and leap year right.
        {1835529029999, "x", false, "2028-03-01T13:10:29.999Z run=3 pid=1234 x\n"},
        {951782400001, "x", false, "2000-02-29T00:00:00.001Z run=3 pid=1234 x\n"},
        // A line feed or a bad byte inside cannot start a line that reads as another entry.
        {0, "a\nb\r\xff", false, "1970-01-01T00:00:00.000Z run=3 pid=1234 a\\nb\\r\\xff\n"},
        {0, "core ended: pid 1", true, "1970-01-01T00:00:00.000Z run=3 pid=1234 [helper] core ended: pid 1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(pf::core_log_line(c.ms, 3, 1234, c.text, c.helper), c.want) << c.text;
}

TEST(CoreLogFile, RotatedNames) {
    EXPECT_EQ(pf::rotated_name("core.log", 0), "core.log");
    EXPECT_EQ(pf::rotated_name("core.log", 1), "core.log.1");
    EXPECT_EQ(pf::rotated_name("core.log", 4), "core.log.4");
}

// Files by index, as renames and truncation leave them.
class MemoryFiles final : public pf::LogRotation::Files {
public:
    std::map<unsigned, std::string> files;
    bool fail_start = false;
    bool fail_shift = false;

    bool shift(unsigned from, unsigned to) override {
        if (fail_shift) return false;
        const auto it = files.find(from);
        if (it == files.end()) return false;
        files[to] = std::move(it->second);
        files.erase(from);
        return true;
    }
    bool start_new() override {
        if (fail_start) return false;
        files[0].clear();
        return true;
    }
    bool write(std::string_view data) override {
        files.at(0).append(data);
        return true;
    }
};

TEST(CoreLogFile, FilesStayWithinTheCapAndOnlyTheNewestAreKept) {
    MemoryFiles m;
    pf::LogRotation rotation(10, 2, 0, false);
    // Four-byte lines: two fit in ten bytes, the third starts a new file.
    for (char c = 'a'; c <= 'h'; ++c) ASSERT_TRUE(rotation.append(std::string(3, c) + "\n", m)) << c;
    ASSERT_EQ(m.files.size(), 3U);
    EXPECT_EQ(m.files[0], "ggg\nhhh\n");
    EXPECT_EQ(m.files[1], "eee\nfff\n");
    EXPECT_EQ(m.files[2], "ccc\nddd\n");  // "aaa" and "bbb" went with the oldest
    EXPECT_EQ(rotation.size(), 8U);
}

TEST(CoreLogFile, ALineThatFillsTheFileExactlyStaysInIt) {
    MemoryFiles m;
    pf::LogRotation rotation(8, 4, 0, false);
    ASSERT_TRUE(rotation.append("1234567\n", m));
    ASSERT_TRUE(rotation.append("x\n", m));
    EXPECT_EQ(m.files[1], "1234567\n");
    EXPECT_EQ(m.files[0], "x\n");
}

TEST(CoreLogFile, AnExistingFileIsContinuedUntilTheCap) {
    MemoryFiles m;
    m.files[0] = "old\n";
    pf::LogRotation rotation(8, 4, 4, true);
    ASSERT_TRUE(rotation.append("new\n", m));
    EXPECT_EQ(m.files.size(), 1U);
    ASSERT_TRUE(rotation.append("next\n", m));
    EXPECT_EQ(m.files[1], "old\nnew\n");
    EXPECT_EQ(m.files[0], "next\n");
}

TEST(CoreLogFile, ALongLineIsCutToTheCap) {
    MemoryFiles m;
    pf::LogRotation rotation(4, 1, 0, false);
    ASSERT_TRUE(rotation.append("abcdefgh\n", m));
    EXPECT_EQ(m.files[0], "abcd");
}

TEST(CoreLogFile, AFileThatCannotBeMadeDropsTheLineAndIsTriedAgain) {
    MemoryFiles m;
    pf::LogRotation rotation(8, 1, 0, false);
    m.fail_start = true;
    EXPECT_FALSE(rotation.append("lost\n", m));
    EXPECT_TRUE(m.files.empty());
    m.fail_start = false;
    EXPECT_TRUE(rotation.append("kept\n", m));
    EXPECT_EQ(m.files[0], "kept\n");
}

TEST(CoreLogFile, ARenameThatFailsStillStartsAnEmptyFile) {
    // Past the cap the current file is never grown: it is started anew even
    // when the older names could not move up.
    MemoryFiles m;
    pf::LogRotation rotation(8, 1, 0, false);
    ASSERT_TRUE(rotation.append("1234567\n", m));
    m.fail_shift = true;
    ASSERT_TRUE(rotation.append("x\n", m));
    EXPECT_EQ(m.files[0], "x\n");
    EXPECT_EQ(m.files.count(1), 0U);
}

}  // namespace
