// The updater tests' world: a test CA and a rogue one made with openssl, two
// minisign key pairs made with Debian's minisign, and update_server.py on
// loopback (HTTPS, rogue HTTPS, plain HTTP and a recording CONNECT proxy),
// reached through HTTPS_PROXY with SSL_CERT_FILE naming the test CA.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morva_shell::testing {

namespace fs = std::filesystem;

struct Ports {
  int https = 0, rogue = 0, http = 0, proxy = 0;
};

struct MinisignKey {
  fs::path public_file, secret_file;
  std::string setting;  // Base64 of the public-key file, as UpdaterSettings wants it
};

class World {
 public:
  // Builds everything once per test process; fails the test on any fault.
  static World& get();
  static void tear_down();

  const fs::path& dir() const { return dir_; }
  const fs::path& root() const { return root_; }  // what the servers serve
  const Ports& ports() const { return ports_; }
  const MinisignKey& trusted() const { return trusted_; }
  const MinisignKey& other() const { return other_; }

  // "https://localhost:{port}/files/{name}" and the like.
  std::string url(const std::string& scheme_kind, const std::string& path) const;

  // The CONNECT lines the proxy logged since the last clear.
  std::vector<std::string> proxy_log() const;
  void clear_proxy_log() const;

  // The .minisig text of `file`, signed by `key` (`-l`: legacy form).
  std::string sign(const fs::path& file, const MinisignKey& key, const std::string& comment,
                   bool legacy) const;

  ~World();

 private:
  World() = default;
  void build();

  fs::path dir_, root_, log_;
  Ports ports_;
  MinisignKey trusted_, other_;
  int server_pid_ = -1;
  int server_stdin_ = -1;
};

// Runs a shell command; returns its exit status.
int sh(const std::string& command);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

}  // namespace morva_shell::testing
