// The runner configuration: ~/.morva/config.yaml, then the MORVA_RUNNER_*
// environment variables, then the caller's values. A loaded Config always
// has a token, a URL and an absolute working directory.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace morva_runner::config {

struct Config {
  std::string token;
  std::string url;
  std::string work_dir;
  bool keep_awake = false;

  // Reads the file and the environment afresh on every call. Non-empty
  // arguments win; keep_awake true sets the flag, false leaves it.
  [[nodiscard]] static std::expected<Config, std::string> load(std::optional<std::string> token,
                                                               std::optional<std::string> url,
                                                               std::optional<std::string> work_dir,
                                                               bool keep_awake);
};

// The file's four values, or nothing when the file is missing, unreadable,
// not UTF-8, not YAML, or does not fit (repeated key, wrong value kind).
[[nodiscard]] std::optional<Config> parse_config_file(const std::string& text);

// An absolute form of `path` without touching the file system: a relative
// path is joined to `cwd`; "." and repeated separators go, ".." stays.
[[nodiscard]] std::string lexically_absolute(const std::string& path, const std::string& cwd);

}  // namespace morva_runner::config
