#pragma once

#include "platform/os_error.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <span>
#include <utility>

namespace helper::platform {

// Scratch memory taken from the system for one task and handed back whole
// when the task ends. A large block from the allocator would stay resident
// in the thread's arena (or stack) after its first use on each thread; this
// leaves nothing behind. On Linux its pages are mapped up front, not faulted
// in one by one.
class PageBuffer {
public:
    // Fails when the system has no memory to give.
    static boost::system::result<PageBuffer, OsError> allocate(std::size_t size);
    PageBuffer(PageBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    PageBuffer& operator=(PageBuffer&&) = delete;
    ~PageBuffer();

    std::span<std::byte> bytes() const noexcept { return {data_, size_}; }

private:
    PageBuffer(std::byte* data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace helper::platform
