#pragma once

#include <cstddef>
#include <span>

namespace helper::platform {

// Scratch memory taken from the system for one task and handed back whole
// when the task ends. A large block from the allocator would stay resident
// in the thread's arena (or stack) after its first use on each thread; this
// leaves nothing behind. On Linux its pages are mapped up front, not faulted
// in one by one.
class PageBuffer {
public:
    // Empty when the system has no memory to give.
    explicit PageBuffer(std::size_t size) noexcept;
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::span<std::byte> bytes() const noexcept { return {data_, size_}; }

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace helper::platform
