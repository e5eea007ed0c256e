// The updater's side of the partial-download bookkeeping.
#pragma once

#include <filesystem>
#include <string>

namespace morva_shell::updater::partial {

// The name of a partial download beside `executable`, for mkostemp.
[[nodiscard]] std::string name_template(const std::filesystem::path& executable);

// The new partial file `path`, open as `fd`, is this process's: locked and
// listed for the exit path.
void hold(const std::filesystem::path& path, int fd) noexcept;

// The file no longer has that name (removed, or installed by rename).
void release(const std::filesystem::path& path) noexcept;

}  // namespace morva_shell::updater::partial
