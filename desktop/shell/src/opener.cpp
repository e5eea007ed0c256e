/*
 * Hands a URL or path to xdg-open as a detached child sharing this process's standard streams.
 * Only a failed spawn is reported, never the opener's own result.
 */
#include <morva_runner/runtime/process.hpp>
#include <morva_shell/opener.hpp>

namespace morva_shell {

std::expected<void, std::string> open_with_system(const std::string& url) {
  namespace runtime = morva_runner::runtime;
  runtime::ProcessOptions options;
  options.program = "xdg-open";
  options.args = {url};
  options.stdin_mode = runtime::Stdio::inherit;
  options.stdout_mode = runtime::Stdio::inherit;
  options.stderr_mode = runtime::Stdio::inherit;
  auto child = runtime::Process::spawn(options);
  if (!child) return std::unexpected(child.error());
  child->detach();
  return {};
}

}  // namespace morva_shell
