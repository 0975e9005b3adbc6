#pragma once

// The helper raises its own open-files limit; a core must not inherit that
// (a program using select() breaks beyond 1024 descriptors), so the child
// puts back the limit the helper was started with.

namespace helper::platform {

// Async-signal-safe: for the child between vfork and exec.
void restore_original_descriptor_limit() noexcept;

}  // namespace helper::platform
