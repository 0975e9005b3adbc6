#pragma once

#include "service/hub/runtime/work_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace helper::hub {

// The asynchronous runtime: event loops with one thread each, so that a
// connection's work stays on one thread instead of hopping between them.
//
// Handlers that block run on `pool`, and a connection's handler finishes by
// posting to its loop; one may outlast the server's drain bound. The loops
// are therefore freed only once the pool has nothing left to run: until then
// a late handler posts to a stopped loop, where its answer is dropped, and the
// connection it holds closes against a loop that still exists.
class Runtime {
public:
    // Throws std::system_error when a loop's thread cannot be created.
    Runtime(WorkPool& pool, unsigned loops);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // One loop per CPU the process may use, at most 8: loops beyond the CPUs
    // only take turns on them, and a loopback API's clients do not keep more
    // than 8 busy.
    static unsigned loops_for_this_machine();

    // The first loop, where the server itself runs.
    boost::asio::io_context& context() { return *contexts_.front(); }
    std::vector<boost::asio::any_io_executor> executors();

private:
    // Remaining tasks are not run; the threads end.
    void stop();

    WorkPool& pool_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace helper::hub
