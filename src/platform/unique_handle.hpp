#pragma once

#include <utility>

namespace helper::platform {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

// Sole owner of one operating-system handle; closes it when released.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(NativeHandle h) noexcept : h_(valid(h) ? h : invalid()) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    NativeHandle get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return valid(h_); }
    NativeHandle release() noexcept { return std::exchange(h_, invalid()); }
    void reset(NativeHandle h = invalid()) noexcept;

    static NativeHandle invalid() noexcept;
    static bool valid(NativeHandle h) noexcept;

private:
    NativeHandle h_ = invalid();
};

}  // namespace helper::platform
