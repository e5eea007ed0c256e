// Reading the update manifest (its format is described in updater.hpp).
#pragma once

#include <expected>
#include <morva_shell/updater.hpp>
#include <string>
#include <string_view>

namespace morva_shell::updater::manifest {

// The manifest's update for this platform, whatever its version; errors
// name the fault without the "check failed: " prefix.
[[nodiscard]] std::expected<Update, std::string> parse(std::string_view text);

// True for an RFC 3339 date-time ("2026-12-16T10:00:00Z", "...T10:00:00.5+01:00").
[[nodiscard]] bool is_rfc3339(std::string_view text) noexcept;

// The "version:" field of a trusted comment (fields are separated by
// white space); empty when there is none or more than one.
[[nodiscard]] std::string_view signed_version(std::string_view trusted_comment) noexcept;

}  // namespace morva_shell::updater::manifest
