// The answer to one request under the app scheme, produced by the host's
// asset provider from the request URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva_shell {

// The app scheme; pages are served as morva://localhost/<path>.
inline constexpr std::string_view app_scheme = "morva";
inline constexpr std::string_view app_origin = "morva://localhost";

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using AssetProvider = std::function<SchemeResponse(std::string_view url)>;

}  // namespace morva_shell
