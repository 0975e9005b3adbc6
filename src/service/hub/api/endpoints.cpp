#include "service/hub/api/endpoints.hpp"

#include "helper_version.hpp"
#include "platform/process.hpp"
#include "service/hub/api/start_request.hpp"
#include "service/hub/api/status_document.hpp"
#include "service/hub/core/core_digest.hpp"
#include "service/hub/core/supervisor.hpp"

namespace helper::hub {

std::vector<std::pair<std::string, std::string>> core_state_headers(const CoreState& state) {
    std::string_view name = "exited";
    switch (state.phase) {
    case CoreState::Phase::none: return {{"core-state", "none"}};
    case CoreState::Phase::running: return {{"core-state", "running"}, {"core-pid", std::to_string(state.pid)}};
    case CoreState::Phase::exited: break;
    case CoreState::Phase::restarting: name = "restarting"; break;
    case CoreState::Phase::failed: name = "failed"; break;
    }
    std::vector<std::pair<std::string, std::string>> headers = {{"core-state", std::string(name)},
                                                                {"core-pid", std::to_string(state.pid)}};
    if (state.exit_code) headers.emplace_back("core-exit-code", std::to_string(*state.exit_code));
    if (state.signal) headers.emplace_back("core-signal", std::to_string(*state.signal));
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

std::optional<LogFormat> event_format(std::string_view target) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return LogFormat::text;
    std::string_view query = target.substr(mark + 1);
    LogFormat format = LogFormat::text;
    // Parameters are split on '&' and never decoded, as paths are not.
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view parameter = query.substr(0, amp);
        const std::size_t eq = parameter.find('=');
        if (parameter.substr(0, eq) == "format") {
            if (eq == std::string_view::npos || parameter.substr(eq + 1) != "json") return std::nullopt;
            format = LogFormat::json;
        }
        if (amp == std::string_view::npos) return format;
        query.remove_prefix(amp + 1);
    }
}

namespace {

Reply ping(Supervisor& supervisor, const Request&) {
    Reply reply = text_reply(200, std::string(expected_core_digest()));
    reply.headers = core_state_headers(supervisor.core_state());
    return reply;
}

Reply start(Supervisor& supervisor, const Request& request) {
    auto params = read_start_document(request.body);
    if (!params) return params.error();
    auto outcome = supervisor.start_core(params->path, launch_command(*params), request.stop, params->restart,
                                         [&request] { return request.caller(platform::PeerDetail::user_and_process); });
    // Only a client still there (the helper is stopping) reads this.
    if (outcome.kind == StartOutcome::Kind::cancelled)
        return text_reply(503, "Start cancelled: the helper is stopping");
    // Launched, refused or a launch error: all 200, told apart by the text.
    return text_reply(200, std::move(outcome.text));
}

Reply stop(Supervisor& supervisor, const Request&) { return text_reply(200, supervisor.stop_core()); }

Reply logs(Supervisor& supervisor, const Request&) {
    auto body = supervisor.shared_log_body();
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

Reply events(Supervisor& supervisor, const Request& request) {
    const auto format = event_format(request.head.target);
    if (!format) return text_reply(400, std::string(event_format_refusal));
    // The same refusal whether all places are taken or all of this user's.
    auto stream = supervisor.events().watch(request.head.last_event_id, request.caller().user, *format);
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

Reply status(Supervisor& supervisor, const Request&) {
    const HelperFacts helper{version, platform::own_process_id()};
    Reply reply{200, "application/json",
                status_document(supervisor.status(), helper, std::chrono::steady_clock::now())};
    reply.headers.emplace_back("cache-control", "no-store");
    return reply;
}

// Starts only its exit thread: nothing that could block.
Reply shutdown(Supervisor& supervisor, const Request&) {
    // Event streams say so in the 100 ms before the process ends.
    supervisor.events().end_all();
    supervisor.start_exit_thread();
    return text_reply(200, "");
}

}  // namespace

std::vector<RouteRow> production_routes(Supervisor& supervisor) {
    const auto with = [&supervisor](Reply (*handler)(Supervisor&, const Request&)) {
        return [&supervisor, handler](const Request& request) { return handler(supervisor, request); };
    };
    // {method, first path segment, body rule, lane, handler}
    return {
        {"GET", "ping", BodyRule::any, io_thread, with(ping)},
        {"POST", "start", BodyRule::json, Lane::hashing, with(start)},
        {"POST", "stop", BodyRule::any, Lane::core, with(stop)},
        {"GET", "logs", BodyRule::any, io_thread, with(logs)},
        {"POST", "shutdown", BodyRule::any, io_thread, with(shutdown)},
        {"GET", "events", BodyRule::any, io_thread, with(events)},
        {"GET", "status", BodyRule::any, io_thread, with(status)},
    };
}

}  // namespace helper::hub
