#include "service/hub/api/status_document.hpp"

#include <algorithm>

namespace helper::hub {

namespace {

std::string_view state_name(CoreState::Phase phase) {
    switch (phase) {
    case CoreState::Phase::none: return "none";
    case CoreState::Phase::running: return "running";
    case CoreState::Phase::exited: return "exited";
    case CoreState::Phase::restarting: return "restarting";
    case CoreState::Phase::failed: return "failed";
    }
    return "none";
}

// At most status_line_bytes of `line`, never half a character.
std::string cut_line(std::string_view line) {
    if (line.size() <= status_line_bytes) return std::string(line);
    std::size_t n = status_line_bytes;
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xc0) == 0x80) --n;
    return std::string(line.substr(0, n)) + "\u2026";
}

std::string entry_id(std::string_view epoch, std::uint64_t n) { return std::string(epoch) + '-' + std::to_string(n); }

void write_core(JsonWriter& json, const Supervisor::Status& status, std::chrono::steady_clock::time_point now) {
    const CoreState& core = status.core;
    const auto& launch = status.launch;
    const bool recorded = core.phase != CoreState::Phase::none;
    const bool policy_told = core.phase == CoreState::Phase::restarting || core.phase == CoreState::Phase::failed;
    json.key("core").begin_object();
    json.key("state").string(state_name(core.phase));
    json.key("pid").optional(recorded ? std::optional<std::uint32_t>(core.pid) : std::nullopt);
    json.key("path").optional(launch && !launch->path.empty() ? std::optional<std::string>(launch->path)
                                                              : std::nullopt);
    json.key("started").optional(launch ? std::optional<std::string>(rfc3339_utc_ms(launch->started)) : std::nullopt);
    json.key("run").optional(launch ? std::optional<std::uint64_t>(launch->run) : std::nullopt);
    json.key("restarts").number(std::uint64_t{policy_told ? core.restarts : launch ? launch->restarts : 0U});
    json.key("policy").optional(launch ? std::optional<std::string_view>(restart_mode_name(launch->restart))
                                       : std::nullopt);
    json.key("next_restart_in_ms");
    if (core.phase == CoreState::Phase::restarting) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(core.restart_due - now);
        json.number(static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)));
    } else {
        json.null();
    }
    json.key("exit_code").optional(core.exit_code);
    json.key("signal").optional(core.signal);
    json.end_object();
}

void write_end(JsonWriter& json, const CoreEnd& end) {
    json.begin_object();
    json.key("run").number(end.run);
    json.key("pid").number(std::uint64_t{end.pid});
    json.key("exit_code").optional(end.status ? std::optional<std::uint32_t>(end.status->code) : std::nullopt);
    json.key("exit_code_hex")
        .optional(end.status ? std::optional<std::string>(exit_code_hex(end.status->code)) : std::nullopt);
    json.key("signal").optional(end.status ? end.status->signal : std::nullopt);
    json.key("asked").string(end_cause_name(end.asked));
    json.key("started").string(rfc3339_utc_ms(end.started));
    json.key("ended").string(rfc3339_utc_ms(end.ended));
    json.key("run_time_ms").number(std::int64_t{end.run_time().count()});
    json.key("last_lines").begin_array();
    for (const std::string& line : end.last_lines) json.string(cut_line(line));
    json.end_array();
    json.end_object();
}

}  // namespace

std::string status_document(const Supervisor::Status& status, const HelperFacts& helper,
                            std::chrono::steady_clock::time_point now) {
    std::string out;
    JsonWriter json(out);
    json.begin_object();

    json.key("helper").begin_object();
    json.key("version").string(helper.version);
    json.key("pid").number(std::uint64_t{helper.pid});
    json.key("port").optional(status.port != 0 ? std::optional<std::uint16_t>(status.port) : std::nullopt);
    json.key("started").string(rfc3339_utc_ms(status.started));
    json.end_object();

    write_core(json, status, now);

    json.key("ends").begin_array();
    for (const CoreEnd& end : status.ends) write_end(json, end);
    json.end_array();

    const bool has_entries = status.oldest_entry <= status.newest_entry;
    json.key("log").begin_object();
    json.key("run_epoch").string(status.run_epoch);
    json.key("first_id")
        .optional(has_entries ? std::optional<std::string>(entry_id(status.run_epoch, status.oldest_entry))
                              : std::nullopt);
    json.key("last_id").optional(
        has_entries ? std::optional<std::string>(entry_id(status.run_epoch, status.newest_entry)) : std::nullopt);
    json.end_object();

    json.key("watchers").number(std::uint64_t{status.watchers});
    json.end_object();
    return out;
}

}  // namespace helper::hub
