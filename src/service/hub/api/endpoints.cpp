#include "service/hub/api/endpoints.hpp"

#include "platform/process.hpp"
#include "service/hub/api/start_request.hpp"
#include "service/hub/core/core_digest.hpp"
#include "service/hub/core/core_slot.hpp"
#include "service/hub/core/event_hub.hpp"
#include "service/hub/core/launch.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/runtime/lifecycle.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace helper::hub {
namespace {

[[noreturn]] void exit_helper() {
    // A core created but not yet resumed would be left suspended for good.
    platform::stop_creating_processes();
    announce_exit();
    std::fflush(stdout);
    platform::end_process(0);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> core_state_headers(const CoreState& state) {
    switch (state.phase) {
    case CoreState::Phase::none: return {{"core-state", "none"}};
    case CoreState::Phase::running: return {{"core-state", "running"}, {"core-pid", std::to_string(state.pid)}};
    case CoreState::Phase::exited: break;
    }
    std::vector<std::pair<std::string, std::string>> headers = {{"core-state", "exited"},
                                                                {"core-pid", std::to_string(state.pid)}};
    if (state.exit_code) headers.emplace_back("core-exit-code", std::to_string(*state.exit_code));
    return headers;
}

std::string join_log_entries(const std::vector<std::string>& entries) {
    std::string body;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) body += '\n';
        body += entries[i];
    }
    return body;
}

void start_exit_thread() {
    try {
        std::thread([] {
            // The reply must get out first; a short sleep may wake early, so loop.
            using clock = std::chrono::steady_clock;
            const auto until = clock::now() + std::chrono::milliseconds(100);
            for (auto now = clock::now(); now < until; now = clock::now()) std::this_thread::sleep_for(until - now);
            exit_helper();
        }).detach();
    } catch (const std::system_error&) {
        // A helper that cannot create a thread cannot go on either; it does what
        // was asked at once, and the client sees the connection close unanswered.
        exit_helper();
    }
}

namespace {

Reply ping(const Request&) {
    Reply reply = text_reply(200, std::string(expected_core_digest()));
    reply.headers = core_state_headers(core_state());
    return reply;
}

Reply start(const Request& request) {
    auto params = read_start_document(request.body);
    if (!params) return params.error();
    auto outcome = start_core(params->path, launch_command(*params), request.stop);
    // Only a client still there (the helper is stopping) reads this.
    if (outcome.kind == StartOutcome::Kind::cancelled)
        return text_reply(503, "Start cancelled: the helper is stopping");
    // Launched, refused or a launch error: all 200, told apart by the text.
    return text_reply(200, std::move(outcome.text));
}

Reply stop(const Request&) { return text_reply(200, stop_core()); }

Reply logs(const Request&) {
    auto body = shared_log_body();
    if (!body) {
        // Bodies of earlier replies that their clients are slow to take
        // hold the budget; they are freed by the write deadline at the latest.
        Reply busy = text_reply(503, std::string(logs_busy_text));
        busy.headers.emplace_back("retry-after", std::to_string(logs_retry_after_seconds));
        return busy;
    }
    Reply reply = text_reply(200, "");
    reply.content_type = "text/plain";
    reply.shared_body = std::move(body);
    return reply;
}

Reply events(const Request& request) {
    auto stream = event_hub().watch(request.head.last_event_id);
    if (!stream) {
        Reply busy = text_reply(503, std::string(watchers_busy_text));
        busy.headers.emplace_back("retry-after", std::to_string(watchers_retry_after_seconds));
        return busy;
    }
    Reply reply{200, "text/event-stream", ""};
    // An intermediary must neither keep nor bunch up what is live.
    reply.headers.emplace_back("cache-control", "no-store");
    reply.stream = std::move(stream);
    return reply;
}

// Starts only its exit thread: nothing that could block.
Reply shutdown(const Request&) {
    // Event streams say so in the 100 ms before the process ends.
    event_hub().end_all();
    start_exit_thread();
    return text_reply(200, "");
}

}  // namespace

std::vector<RouteRow> production_routes() {
    // {method, first path segment, body rule, lane, handler}
    return {
        {"GET", "ping", BodyRule::any, io_thread, ping},
        {"POST", "start", BodyRule::json, Lane::hashing, start},
        {"POST", "stop", BodyRule::any, Lane::core, stop},
        {"GET", "logs", BodyRule::any, io_thread, logs},
        {"POST", "shutdown", BodyRule::any, io_thread, shutdown},
        {"GET", "events", BodyRule::any, io_thread, events},
    };
}

}  // namespace helper::hub
