#include "platform/page_buffer.hpp"

#include <sys/mman.h>

namespace helper::platform {

boost::system::result<PageBuffer, OsError> PageBuffer::allocate(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return last_os_error();
    return PageBuffer(static_cast<std::byte*>(p), size);
}

PageBuffer::~PageBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace helper::platform
