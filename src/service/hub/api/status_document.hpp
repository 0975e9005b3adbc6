#pragma once

// The `status` answer: one JSON document of the helper, its core, the core's
// last ends, the log and the watchers (docs/status.md, field by field).

#include "service/hub/api/routes.hpp"
#include "service/hub/core/core_end.hpp"
#include "service/hub/core/json_text.hpp"
#include "service/hub/core/supervisor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace helper::hub {

// A line of an end longer than this is cut at a character boundary before
// it and ends in "…": the document tells how a core ended, /logs and the
// event stream keep its whole lines.
inline constexpr std::size_t status_line_bytes = 1024;

// Room for everything but the path and the ends' lines, every number at its
// widest; and per end, for everything but its lines.
inline constexpr std::size_t status_fixed_bytes = 1024;
inline constexpr std::size_t status_end_fixed_bytes = 512;
// The largest document: the path is at most what a start document holds,
// and each of the kept ends has at most its kept lines, all escaped at the
// worst (json_escape_growth bytes per byte; the ellipsis and quotes beside).
inline constexpr std::size_t max_status_document_bytes =
    status_fixed_bytes + json_escape_growth * RouteTable::max_start_body +
    EndHistory::kept *
        (status_end_fixed_bytes + CoreEnd::last_lines_kept * (json_escape_growth * status_line_bytes + 3 + 3));

struct HelperFacts {
    std::string_view version;
    std::uint32_t pid = 0;
};

std::string status_document(const Supervisor::Status& status, const HelperFacts& helper,
                            std::chrono::steady_clock::time_point now);

}  // namespace helper::hub
