/*
 * Checks that a page buffer is usable over its full size and that an impossible request returns
 * the system's error.
 */
#include "platform/page_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#ifndef _WIN32
#include <cerrno>
#endif

namespace {

namespace pf = helper::platform;

TEST(PageBuffer, GivesTheWholeSizeWritableOrTheSystemsError) {
    auto block = pf::PageBuffer::allocate(128 * 1024);
    ASSERT_TRUE(block) << block.error().text();
    const auto bytes = block->bytes();
    ASSERT_EQ(bytes.size(), 128u * 1024);
    // Writing every byte proves that the whole range is writable, not just its first page.
    std::fill(bytes.begin(), bytes.end(), std::byte{0x5a});
    EXPECT_EQ(bytes.back(), std::byte{0x5a});

    // More than any address space holds: refused at once, nothing touched.
    const auto impossible = pf::PageBuffer::allocate(std::size_t{1} << 62);
    ASSERT_FALSE(impossible);
#ifndef _WIN32
    EXPECT_EQ(impossible.error().code, static_cast<std::uint32_t>(ENOMEM));
#endif
    EXPECT_NE(impossible.error().code, 0u);
    // The text must end with the same code, such as " (os error 12)" for ENOMEM on Linux.
    EXPECT_TRUE(impossible.error().text().ends_with(" (os error " + std::to_string(impossible.error().code) + ")"));
}

}  // namespace
