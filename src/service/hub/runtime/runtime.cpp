#include "service/hub/runtime/runtime.hpp"

#include "platform/cpu_count.hpp"

#include <algorithm>

namespace helper::hub {

using Loops = std::vector<std::unique_ptr<boost::asio::io_context>>;

namespace {

// A loop's sockets are only ever used from its own thread (other threads
// post to it), so the reactor's lock around each socket operation guards
// nothing; it cost a lock and an unlock per read and per write. Posting,
// timers and registering a socket accepted on another loop stay locked.
#ifdef _WIN32
constexpr int loop_concurrency = 1;
#else
constexpr int loop_concurrency = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;
#endif

}  // namespace

Runtime::Runtime(WorkPool& pool, unsigned loops) : pool_(pool) {
    for (unsigned i = 0; i < std::max(1u, loops); ++i) {
        auto& ctx = *contexts_.emplace_back(std::make_unique<boost::asio::io_context>(loop_concurrency));
        work_.emplace_back(ctx.get_executor());
    }
    threads_.reserve(contexts_.size());
    try {
        for (auto& ctx : contexts_) threads_.emplace_back([&ctx = *ctx] { ctx.run(); });
    } catch (...) {
        stop();
        throw;
    }
}

Runtime::~Runtime() {
    stop();
    auto loops = std::make_shared<Loops>(std::move(contexts_));
    pool_.when_idle([loops] {
        // The server's loop last: handlers dropped with the others may still
        // post a connection's end to it.
        while (!loops->empty()) loops->pop_back();
    });
}

unsigned Runtime::loops_for_this_machine() { return std::min(platform::usable_cpus(), 8u); }

std::vector<boost::asio::any_io_executor> Runtime::executors() {
    std::vector<boost::asio::any_io_executor> out;
    for (auto& ctx : contexts_) out.push_back(ctx->get_executor());
    return out;
}

void Runtime::stop() {
    work_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace helper::hub
