#include "service/windows/service_host.hpp"

#include "platform/service_control.hpp"
#include "platform/stderr_line.hpp"
#include "service/hub/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace helper::host {
namespace {

namespace ps = platform::service_state;
using platform::ServiceStatus;

constexpr ServiceStatus start_pending{ps::start_pending, 0, platform::no_error, 1, 10000};
constexpr ServiceStatus running{ps::running, platform::accept_stop, platform::no_error, 0, 0};
constexpr ServiceStatus stopped_failed{ps::stopped, 0, platform::error_app_init_failure, 0, 0};
constexpr ServiceStatus stopped_ok{ps::stopped, 0, platform::no_error, 0, 0};

constexpr std::string_view winapi_failure = "IO error in winapi call";

// The asynchronous runtime: one I/O worker per logical processor, each with an
// event loop of its own, so that a connection's work stays on one thread
// instead of hopping between them.
class Runtime {
public:
    Runtime() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            auto& ctx = *contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
            work_.emplace_back(ctx.get_executor());
        }
        workers_.reserve(n);
        try {
            for (auto& ctx : contexts_) workers_.emplace_back([&ctx = *ctx] { ctx.run(); });
        } catch (...) {
            shutdown();
            throw;
        }
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { shutdown(); }

    boost::asio::io_context& context() { return *contexts_.front(); }

    std::vector<boost::asio::any_io_executor> executors() {
        std::vector<boost::asio::any_io_executor> out;
        for (auto& ctx : contexts_) out.push_back(ctx->get_executor());
        return out;
    }

    // Remaining tasks are dropped; the workers end.
    void shutdown() {
        work_.clear();
        for (auto& ctx : contexts_) ctx->stop();
        for (auto& w : workers_)
            if (w.joinable()) w.join();
        workers_.clear();
    }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

void write_failure(std::string_view error) {
    platform::write_stderr_line("VelqoraHelperService failed: " + std::string(error));
}

// Handler state lives until the process ends: the handler may be called at
// any time after registration.
HandlerState& handler_state() {
    static auto* state = new HandlerState;
    return *state;
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control, void* context) {
    auto& state = *static_cast<HandlerState*>(context);
    switch (control) {
    case platform::service_control::stop: {
        std::lock_guard lock(state.lock);
        if (state.sender) {
            auto sender = std::move(*state.sender);
            state.sender.reset();
            std::move(sender).send();
        }
        return platform::no_error;
    }
    case platform::service_control::interrogate:
        return platform::no_error;
    default:
        return platform::error_call_not_implemented;
    }
}

void service_main() {
    auto [sender, receiver] = hub::ShutdownSignal::make();
    auto& state = handler_state();
    state.sender.emplace(std::move(sender));

    const auto handle = platform::register_control_handler(service_name, control_handler, &state);
    if (!handle) return write_failure(winapi_failure);

    if (!platform::set_service_status(*handle, start_pending)) return write_failure(winapi_failure);

    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        if (!platform::set_service_status(*handle, stopped_failed)) return write_failure(winapi_failure);
        return write_failure(std::string("Failed to create the asynchronous runtime: ") + e.what());
    }

    if (!platform::set_service_status(*handle, running)) {
        runtime.reset();
        return write_failure(winapi_failure);
    }

    std::optional<std::string> failure;
    try {
        auto done = boost::asio::co_spawn(runtime->context(), hub::serve_control_api(std::move(receiver), runtime->executors()),
                                          boost::asio::use_future);
        if (auto error = done.get()) failure = "Service run error: " + *error;
    } catch (const std::exception& e) {
        failure = std::string("Service run error: ") + e.what();
    }

    const bool reported = platform::set_service_status(*handle, failure ? stopped_failed : stopped_ok);
    runtime.reset();
    if (!reported) return write_failure(winapi_failure);
    if (failure) write_failure(*failure);
}

int run_entry() {
    if (const auto failed = platform::run_service_dispatcher(service_name, service_main)) {
        platform::write_stderr_line("Error: operating-system call " + std::string(failed->call) + " failed with code " +
                                    std::to_string(failed->error.code) + " (Win32 error category): " +
                                    failed->error.message);
        return 1;
    }
    return 0;
}

}  // namespace helper::host
