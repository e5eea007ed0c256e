// The server URL as the runner dials it: parsed the way browsers parse
// addresses (scheme and host case-folded, default ports known), with the
// `token` pair appended to the query.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "morva_runner/client/ws_target.hpp"

namespace morva_runner::client {

// The URL with "token=<form-encoded token>" appended ("?" added when there
// is no query). The error is the parser's text, for "invalid URL: {}".
[[nodiscard]] std::expected<std::string, std::string> url_with_token(std::string_view url,
                                                                     std::string_view token);

// What to dial for a URL from url_with_token; only ws and wss are served.
[[nodiscard]] std::expected<WsTarget, std::string> dial_target(std::string_view url);

// application/x-www-form-urlencoded: alphanumerics and "*-._" kept, space
// as "+", every other byte as %XX.
[[nodiscard]] std::string form_urlencode(std::string_view text);

}  // namespace morva_runner::client
