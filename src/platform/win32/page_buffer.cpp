/*
 * Obtains a PageBuffer's memory directly from the system and releases it on destruction.
 */
#include "platform/page_buffer.hpp"

#include <windows.h>

namespace helper::platform {

boost::system::result<PageBuffer, OsError> PageBuffer::allocate(std::size_t size) {
    void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) return last_os_error();
    return PageBuffer(static_cast<std::byte*>(p), size);
}

PageBuffer::~PageBuffer() {
    // MEM_RELEASE requires size 0 and frees the whole reservation.
    if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace helper::platform
