// Placeholder ring until the real one lands: no reader yet.
#include "service/hub/log_ring.hpp"

#include <deque>
#include <mutex>

namespace helper::hub {
namespace {
std::mutex ring_mutex;
std::deque<std::string> ring;
}  // namespace

void push_log_line(std::string text) {
    std::lock_guard lock(ring_mutex);
    if (ring.size() == log_ring_capacity) ring.pop_front();
    ring.push_back(std::move(text) + "\n");
}

std::vector<std::string> log_snapshot() {
    std::lock_guard lock(ring_mutex);
    return {ring.begin(), ring.end()};
}

void start_output_reader(platform::UniqueHandle) {}

}  // namespace helper::hub
