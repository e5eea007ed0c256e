// The temporary files of downloads in progress beside the executable
// (".<name>.update-XXXXXX"). A download holds an exclusive lock on its file
// while it exists, so the file of a live download is told apart from one
// an interrupted run left behind.
#pragma once

#include <filesystem>

namespace morva_shell {

// Removes this process's partial downloads. The exit path calls it, so an
// update cut short by the exit (a signal included) leaves nothing behind.
void remove_partial_updates() noexcept;

// Removes the partial downloads of `executable` that no live download
// holds: what a run that crashed or was killed left. Called at start.
void remove_stale_updates(const std::filesystem::path& executable) noexcept;

}  // namespace morva_shell
