// Reading the service's messages and writing the runner's records as JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "morva_runner/protocol/records.hpp"

namespace morva_runner::protocol {

// Reads one message text. Errors end with " at line {} column {}".
[[nodiscard]] std::expected<Request, std::string> parse_request(std::string_view text);

// Reads an input record from a JSON value (object or array form). Errors
// carry no position. Defined for ExecPayload, FilePayload, ListFilesPayload,
// FindFilesPayload, SearchPayload, PtyCreatePayload, PtyInputPayload,
// PtyResizePayload, PtyClosePayload and ComputerActionPayload.
template <class T>
[[nodiscard]] std::expected<T, std::string> from_json(const Json& value);

// How a reading error names the value it found: "null", "boolean `true`",
// "integer `-1`", "floating point `2.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_value(const Json& value);

// Writes an output record as a JSON object (keys in ascending byte order).
[[nodiscard]] Json to_json(const Response&);
[[nodiscard]] Json to_json(const ErrorPayload&);
[[nodiscard]] Json to_json(const ExecResult&);
[[nodiscard]] Json to_json(const FileResult&);
[[nodiscard]] Json to_json(const FileInfoResult&);
[[nodiscard]] Json to_json(const SearchMatchResult&);
[[nodiscard]] Json to_json(const PtyOutputPayload&);
[[nodiscard]] Json to_json(const PtyExitPayload&);
[[nodiscard]] Json to_json(const InfoPayload&);
[[nodiscard]] Json to_json(const ComputerStatusPayload&);
[[nodiscard]] Json to_json(const ComputerActionResultPayload&);
[[nodiscard]] Json to_json(const ComputerScreenPayload&);
[[nodiscard]] Json to_json(const ComputerScreenshotPayload&);
[[nodiscard]] Json to_json(const ComputerBoundsPayload&);
[[nodiscard]] Json to_json(const ComputerDesktopContextPayload&);
[[nodiscard]] Json to_json(const ComputerDesktopAppPayload&);
[[nodiscard]] Json to_json(const ComputerDesktopWindowPayload&);
[[nodiscard]] Json to_json(const ComputerDesktopElementPayload&);
[[nodiscard]] Json to_json(const ComputerDesktopCapabilitiesPayload&);

}  // namespace morva_runner::protocol
