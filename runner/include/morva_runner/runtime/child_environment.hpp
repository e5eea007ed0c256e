// The environment every child of this process gets: the commands, the
// terminals and the helpers it starts. By default the process's own; a
// program that sets variables for itself keeps its starting environment
// first, so what it set stays its own.
#pragma once

namespace morva_runner::runtime {

// Keeps the process's environment as it is now for every child started
// from here on. Called once, before any thread exists (it reads environ).
void keep_child_environment();

// The environment for a child: the kept one, else the process's own. The
// array stays valid as long as the process.
[[nodiscard]] char* const* child_environment() noexcept;

}  // namespace morva_runner::runtime
