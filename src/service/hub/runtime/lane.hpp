#pragma once

namespace helper::hub {

// The work pool's two lanes. Starts hash, at lowered priority. Work on the
// core process (stops, and the launch that ends a start) has a lane of its own
// at normal priority: a stop never queues behind hashing, and a core does not
// inherit the hashing threads' scheduling from the thread that creates it.
enum class Lane { hashing, core };

}  // namespace helper::hub
