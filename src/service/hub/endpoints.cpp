#include "service/hub/endpoints.hpp"

#include "platform/process.hpp"
#include "service/hub/core_digest.hpp"
#include "service/hub/core_slot.hpp"
#include "service/hub/launch.hpp"
#include "service/hub/lifecycle.hpp"
#include "service/hub/log_ring.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace helper::hub {
namespace {

[[noreturn]] void exit_helper() {
    announce_exit();
    std::fflush(stdout);
    platform::end_process(0);
}

}  // namespace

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

Handlers production_handlers() {
    Handlers h;
    h.ping = [] { return text_reply(200, std::string(expected_core_digest())); };
    h.start = [](StartParams params) { return text_reply(200, handle_start(params)); };
    h.stop = [] { return text_reply(200, stop_core()); };
    h.logs = [] {
        Reply reply = text_reply(200, join_log_entries(log_snapshot()));
        reply.content_type = "text/plain";
        return reply;
    };
    h.shutdown = [] {
        start_exit_thread();
        return text_reply(200, "");
    };
    return h;
}

}  // namespace helper::hub
