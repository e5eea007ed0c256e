// Serving the asset table under the shell's URL scheme: the path rules, the
// default document and fallbacks, and the content type of each answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.hpp"

namespace morva_desktop::assets {

struct AssetResponse {
  int status = 200;
  // In order: "Access-Control-Allow-Origin", then "Content-Type".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // the same value as the "Content-Type" header
  std::string body;
};

// Serves a full request URL. `origin` is the shell scheme's origin without a
// trailing "/" (e.g. "morva://localhost"); a URL of any other origin is
// served as the empty path, i.e. the page.
[[nodiscard]] AssetResponse serve_url(const AssetTable& table, std::string_view url,
                                      std::string_view origin);

// Serves the part of a URL after its origin ("/assets/app.js?v=2").
[[nodiscard]] AssetResponse serve_path(const AssetTable& table, std::string_view path,
                                       std::string_view origin);

// The content type for a file's bytes, asked for under `requested_path`:
// the bytes' signature first, else the path's extension.
[[nodiscard]] std::string content_type_for(std::string_view bytes, std::string_view requested_path);

}  // namespace morva_desktop::assets
