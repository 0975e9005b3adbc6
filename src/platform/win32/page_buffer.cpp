#include "platform/page_buffer.hpp"

#include <windows.h>

namespace helper::platform {

PageBuffer::PageBuffer(std::size_t size) noexcept {
    void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) return;
    data_ = static_cast<std::byte*>(p);
    size_ = size;
}

PageBuffer::~PageBuffer() {
    if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace helper::platform
