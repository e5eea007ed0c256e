#include "client_session.hpp"

#include <signal.h>

#include <algorithm>
#include <regex>

namespace e2e {

using Json = nlohmann::json;

Match role_named(AtspiRole role, const std::string& name) {
  return [=](const Accessible& a) { return a.role == role && a.name == name; };
}

Match showing(const std::string& needle) {
  return [=](const Accessible& a) { return a.text.contains(needle) || a.name.contains(needle); };
}

std::string ClientSession::start_standin(int port, const std::filesystem::path& state_file) {
  if (!wm_) wm_.emplace(s_.start({"openbox", "--sm-disable"}, "openbox.log"));
  std::vector<std::string> argv = {"env",
                                   "-C",
                                   MORVA_WEB_DIR,
                                   MORVA_NODE,
                                   "--import",
                                   "tsx",
                                   "standin/main.ts",
                                   "--port",
                                   std::to_string(port),
                                   "--password",
                                   password};
  if (!state_file.empty()) argv.insert(argv.end(), {"--state", state_file.string()});
  // Numbered so a restart keeps earlier logs: the first start writes standin.1.log, the next
  // standin.2.log.
  const auto log = "standin." + std::to_string(++standin_starts_) + ".log";
  standin_.emplace(s_.start(argv, log));
  const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
  std::smatch m;
  const bool up = eventually(
      [&] {
        const auto text = read_file(s_.dir() / log);
        if (!std::regex_search(text, m, listening)) return false;
        service_ = m[1];
        return true;
      },
      std::chrono::seconds(60));
  // On timeout the caller gets an empty string, while service_ keeps whatever an earlier start
  // set.
  return up ? service_ : std::string{};
}

void ClientSession::kill_standin() {
  if (!standin_) return;
  kill(standin_->pid(), SIGKILL);
  standin_->wait_exit(std::chrono::seconds(10));
  standin_.reset();
}

bool ClientSession::start_host(const std::vector<std::string>& extra) {
  auto env = s_.env();
  // The web engine serves the page to the accessibility bus.
  std::erase(env, "NO_AT_BRIDGE=1");
  for (const auto& e : bus_env()) env.push_back(e);
  env.push_back("MORVA_E2E_SERVICE_URL=" + service_);
  for (const auto& e : extra) {
    // An entry given here replaces the session's own of that name.
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(e);
  }
  host_.emplace(std::vector<std::string>{MORVA_CLIENT_HOST_BINARY}, env, s_.dir() / "host.log");
  // Either button means the client is ready: "Sign in" on a fresh start, "Runner" when a stored
  // session carried over.
  return wait_for(
             [](const Accessible& a) {
               return a.role == ATSPI_ROLE_PUSH_BUTTON &&
                      (a.name == "Sign in" || a.name == "Runner");
             },
             std::chrono::seconds(90))
      .has_value();
}

std::optional<int> ClientSession::stop_host() {
  if (!host_) return std::nullopt;
  kill(host_->pid(), SIGTERM);
  const auto status = host_->wait_exit(std::chrono::seconds(30));
  host_.reset();
  return status;
}

std::vector<Accessible> ClientSession::page() const {
  return host_ ? read_application(host_->pid()) : std::vector<Accessible>{};
}

std::optional<Accessible> ClientSession::find(const Match& match) const {
  for (auto& a : page())
    if (match(a) && a.width > 0 && a.height > 0) return a;
  return std::nullopt;
}

std::optional<Accessible> ClientSession::wait_for(const Match& match,
                                                  std::chrono::milliseconds timeout) {
  std::optional<Accessible> found;
  // found holds the last attempt, so it is nullopt when the timeout passes without a match.
  eventually([&] { return (found = find(match)).has_value(); }, timeout);
  return found;
}

int ClientSession::count(const Match& match) const {
  const auto all = page();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Accessible& a) {
    return match(a) && a.width > 0 && a.height > 0;
  }));
}

std::string ClientSession::dump() const {
  std::string out;
  for (const auto& a : page())
    out += std::to_string(a.role) + " '" + a.name + "' text='" + a.text + "' at " +
           std::to_string(a.x) + "," + std::to_string(a.y) + "\n";
  return out;
}

void ClientSession::xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  s_.run(args);
}

bool ClientSession::click(const Match& match) {
  auto target = wait_for(match);
  if (!target) return false;
  // --sync waits for the pointer to arrive before the click is sent.
  xdotool({"mousemove", "--sync", std::to_string(target->centre_x()),
           std::to_string(target->centre_y()), "click", "1"});
  return true;
}

void ClientSession::type(const std::string& text) {
  // Keys go in 30 ms apart.
  xdotool({"type", "--delay", "30", text});
}

void ClientSession::key(const std::string& name) {
  xdotool({"key", name});
}

bool ClientSession::sign_in(const std::string& email) {
  if (!click(role_named(ATSPI_ROLE_ENTRY, "Email"))) return false;
  type(email);
  if (!click(role_named(ATSPI_ROLE_PASSWORD_TEXT, "Password"))) return false;
  type(password);
  key("Return");
  // Success means the "Runner" button appears within wait_for's default 30 s.
  return wait_for(role_named(ATSPI_ROLE_PUSH_BUTTON, "Runner")).has_value();
}

std::string ClientSession::user_token(const std::string& email) {
  auto answer = call_service("POST", service_ + "/morva/api/v1/sign-in",
                             {{"email", email}, {"password", password}});
  // Any status other than 200, or a body without "token", gives an empty string.
  return answer.status == 200 ? answer.body.value("token", "") : "";
}

Json ClientSession::runners(const std::string& token) {
  auto list = call_service("GET", service_ + "/morva/api/v1/runners", nullptr, token).body;
  // Any other reply, such as an error body or a non-object, gives an empty array.
  return list.is_object() && list.contains("runners") ? list["runners"] : Json::array();
}

}  // namespace e2e
