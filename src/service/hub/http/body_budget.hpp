#pragma once

// Request bodies held in memory, from their first byte to the end of their
// handler, a body waiting in the work pool's queue included: each connection
// may hold so much, and all of them together so much. A body that would go
// beyond either is refused before it is read in full.

#include "service/hub/api/routes.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace helper::hub {

namespace detail {
struct BodyTotal;
struct BodyShare;
}  // namespace detail

// The bytes one body holds of its connection's share and of the total; given
// back when it is destroyed or reset. Move-only; one that came from no
// account holds nothing and cannot grow.
class BodyHold {
public:
    BodyHold() = default;
    BodyHold(BodyHold&& other) noexcept;
    BodyHold& operator=(BodyHold&& other) noexcept;
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    ~BodyHold() { reset(); }

    // Holds at least `bytes` from now on. False, and nothing more is held,
    // when that would take the connection or the total beyond its bound.
    bool grow_to(std::size_t bytes) noexcept;
    std::size_t bytes() const noexcept { return bytes_; }
    void reset() noexcept;

private:
    friend class BodyAccount;
    explicit BodyHold(std::shared_ptr<detail::BodyShare> share) noexcept : share_(std::move(share)) {}

    std::shared_ptr<detail::BodyShare> share_;
    std::size_t bytes_ = 0;
};

// A body with what it holds of the budget: they go together.
struct HeldBody {
    std::string bytes;
    BodyHold hold;
};

// One connection's share. Holds outlive it safely.
class BodyAccount {
public:
    BodyHold hold() const noexcept { return BodyHold(share_); }
    std::size_t held() const noexcept;

private:
    friend class BodyBudget;
    explicit BodyAccount(std::shared_ptr<detail::BodyShare> share) noexcept : share_(std::move(share)) {}

    std::shared_ptr<detail::BodyShare> share_;
};

class BodyBudget {
public:
    // One start body of the largest size per connection, so that the streams
    // of one HTTP/2 connection cannot hold a hundred of them. 16 of those in
    // all: a start document is a few hundred bytes, so this is tens of
    // thousands of real ones, while a flood of large bodies costs the helper
    // 16 MiB at most however many connections carry it.
    static constexpr std::size_t per_connection_bytes = RouteTable::max_start_body;
    static constexpr std::size_t total_bytes = 16 * RouteTable::max_start_body;

    // `burst_over` runs, on the thread that frees the last byte, once nothing
    // is held after more than one largest body was held at once.
    explicit BodyBudget(std::function<void()> burst_over, std::size_t per_connection = per_connection_bytes,
                        std::size_t total = total_bytes);

    BodyAccount open_account() const;
    std::size_t held() const noexcept;

private:
    std::shared_ptr<detail::BodyTotal> total_;
    std::size_t per_connection_;
};

// Room for `size` bytes of a body (at most the largest), grown by doubling as
// the string's own growth would, but never beyond the largest body: left to
// itself a body near the bound would take twice its size.
void reserve_body(std::string& bytes, std::size_t size);

// The answer to a start whose body the budget has no room for: the client
// may send it again shortly.
Reply bodies_busy();
inline constexpr std::string_view bodies_busy_text =
    "Service unavailable: too many start requests are in progress; retry later";
inline constexpr unsigned bodies_retry_after_seconds = 1;

}  // namespace helper::hub
