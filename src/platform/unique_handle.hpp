#pragma once

#include <utility>

namespace helper::platform {

// Sole owner of one operating-system object; closes it when released. `Kind`
// names the native type, its "none" value, and how one is closed.
template <class Kind>
class UniqueOwner {
public:
    using Native = typename Kind::Native;

    UniqueOwner() noexcept = default;
    explicit UniqueOwner(Native h) noexcept : h_(valid(h) ? h : invalid()) {}
    UniqueOwner(UniqueOwner&& o) noexcept : h_(o.release()) {}
    UniqueOwner& operator=(UniqueOwner&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueOwner(const UniqueOwner&) = delete;
    UniqueOwner& operator=(const UniqueOwner&) = delete;
    ~UniqueOwner() { reset(); }

    Native get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return valid(h_); }
    Native release() noexcept { return std::exchange(h_, invalid()); }
    void reset(Native h = invalid()) noexcept {
        if (valid(h_)) Kind::close(h_);
        h_ = valid(h) ? h : invalid();
    }

    static Native invalid() noexcept { return Kind::invalid(); }
    static bool valid(Native h) noexcept { return Kind::valid(h); }

private:
    Native h_ = invalid();
};

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

struct HandleKind {
    using Native = NativeHandle;
    static Native invalid() noexcept;
    static bool valid(Native h) noexcept;
    static void close(Native h) noexcept;
};

using UniqueHandle = UniqueOwner<HandleKind>;

}  // namespace helper::platform
