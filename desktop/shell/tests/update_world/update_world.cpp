/*
 * Builds, once per test process, the environment that the updater tests run against. A temporary
 * directory receives two certificate authorities with their server certificates, made by a shell
 * script, plus two minisign key pairs; then a Python server is spawned and its ports are read from
 * the first line it prints. get creates the World lazily. tear_down destroys it, and the
 * destructor closes the server's stdin, terminates and reaps it, and deletes the directory. After
 * build, HTTPS goes through the server's proxy and the certificate file names the test CA, so each
 * later request shows up in the proxy log.
 */
#include "update_world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <morva_runner/util/base64.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

extern char** environ;

namespace morva_shell::testing {
namespace {

// Owns the single World; tear_down resets it, and a later get would build a new one.
std::unique_ptr<World> g_world;

// A CA and a "localhost" server certificate under it: NAME.pem, LEAF.pem/.key.
constexpr const char* kMakeCerts = R"(set -e
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout $1.key -out $1.pem -days 2 -subj "/CN=$1"; }
leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout $2.key -out $2.csr -subj /CN=localhost
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > $2.ext
  openssl x509 -req -in $2.csr -CA $1.pem -CAkey $1.key -CAcreateserial -out $2.pem -days 2 \
    -extfile $2.ext; }
ca test-ca; leaf test-ca server; ca rogue-ca; leaf rogue-ca rogue
)";

// "-W" creates the secret key without a password, so later signing needs no prompt. The setting is
// the Base64 of the whole public-key file, comment line included.
MinisignKey make_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  EXPECT_EQ(sh("minisign -G -W -p " + key.public_file.string() + " -s " + key.secret_file.string() +
               " >/dev/null"),
            0);
  key.setting = morva_runner::util::base64_encode(read_file(key.public_file));
  return key;
}

}  // namespace

int sh(const std::string& command) {
  // std::system returns a wait status, not an exit code.
  const int status = std::system(command.c_str());
  // A command killed by a signal gives -1, so any caller comparing with 0 sees a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  // Truncates first; the temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The first call builds. A fatal assertion inside build returns early and leaves a partly built
// World, which later calls return as it is.
World& World::get() {
  if (!g_world) {
    // Plain new, because the constructor is private and make_unique could not reach it.
    g_world.reset(new World());
    g_world->build();
  }
  return *g_world;
}

void World::tear_down() {
  g_world.reset();
}

void World::build() {
  // mkdtemp replaces the XXXXXX in place and creates the directory with owner-only access.
  char tmpl[] = "/tmp/morva-updater-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  root_ = dir_ / "served";
  log_ = dir_ / "proxy.log";
  fs::create_directories(root_);
  write_file(dir_ / "certs.sh", kMakeCerts);
  // The certificates must exist before the server starts, because its arguments name them.
  ASSERT_EQ(sh("cd " + dir_.string() + " && sh certs.sh >/dev/null 2>&1"), 0);
  trusted_ = make_key(dir_, "trusted");
  other_ = make_key(dir_, "other");
  write_file(log_, "");

  int in_pipe[2], out_pipe[2];
  // Both pipes are close-on-exec, so only the ends duplicated onto the server's fd 0 and 1 reach
  // it; dup2 clears the flag on the new descriptors.
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  const std::string script = std::string(MORVA_UPDATE_WORLD_DIR) + "/update_server.py";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   script,
                                   "--root=" + root_.string(),
                                   "--cert=" + (dir_ / "server.pem").string(),
                                   "--key=" + (dir_ / "server.key").string(),
                                   "--rogue-cert=" + (dir_ / "rogue.pem").string(),
                                   "--rogue-key=" + (dir_ / "rogue.key").string(),
                                   "--log=" + log_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's stdin is the read end of in_pipe. The parent keeps the write end in server_stdin_
  // until the destructor closes it.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Stored before the ASSERT, so the destructor closes it even when the spawn failed.
  server_stdin_ = in_pipe[1];
  ASSERT_EQ(rc, 0);
  server_pid_ = pid;

  // The server prints its ports once every socket listens.
  std::string line;
  // The reply is read one byte at a time up to the first newline, so nothing after that line is
  // consumed. End of file before a newline leaves a partial line, which fails to parse.
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out_pipe[0]);
  // Non-throwing parse: bad text gives a discarded value, which is not an object, so the assertion
  // shows what the server printed.
  auto ports = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(ports.is_object()) << "update server said: " << line;
  // The JSON keys are mapped in the field order of Ports: https, rogue, http, proxy.
  ports_ = {ports["https"].get<int>(), ports["rogue"].get<int>(), ports["http"].get<int>(),
            ports["proxy"].get<int>()};

  // Everything the updater fetches goes through the recording proxy.
  for (const char* name : {"https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy",
                           "http_proxy", "HTTP_PROXY", "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
    ::unsetenv(name);
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(ports_.proxy)).c_str(), 1);
  ::setenv("SSL_CERT_FILE", (dir_ / "test-ca.pem").c_str(), 1);
}

// stdin is closed first, then SIGTERM, then waitpid to reap the child.
World::~World() {
  if (server_stdin_ >= 0) ::close(server_stdin_);
  if (server_pid_ > 0) {
    ::kill(server_pid_, SIGTERM);
    ::waitpid(server_pid_, nullptr, 0);
  }
  // The error_code overload keeps a removal failure from throwing out of a destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The kind chooses host and port; any kind other than the three named ones gets the HTTPS server
// under "localhost". path is appended as given, so it must begin with "/".
std::string World::url(const std::string& kind, const std::string& path) const {
  if (kind == "http") return "http://localhost:" + std::to_string(ports_.http) + path;
  if (kind == "rogue") return "https://localhost:" + std::to_string(ports_.rogue) + path;
  // "ip" reaches the HTTPS server by its numeric loopback address, which the certificate, naming
  // only localhost, does not cover.
  if (kind == "ip") return "https://127.0.0.1:" + std::to_string(ports_.https) + path;
  return "https://localhost:" + std::to_string(ports_.https) + path;
}

// Rereads the whole log file on each call; an empty file gives no lines.
std::vector<std::string> World::proxy_log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Truncating the file lets proxy_log show only requests made after this call.
void World::clear_proxy_log() const {
  write_file(log_, "");
}

// The comment is passed to minisign's "-t" as the trusted comment, and "-l" selects the legacy
// form. stdin comes from /dev/null so minisign cannot wait on a prompt.
std::string World::sign(const fs::path& file, const MinisignKey& key, const std::string& comment,
                        bool legacy) const {
  const fs::path sig = file.string() + ".minisig";
  EXPECT_EQ(sh("minisign -S -q" + std::string(legacy ? " -l" : "") + " -s " +
               key.secret_file.string() + " -m " + file.string() + " -x " + sig.string() + " -t '" +
               comment + "' </dev/null >/dev/null"),
            0);
  // The signature is read and then deleted, so it never lies next to the served files.
  auto text = read_file(sig);
  fs::remove(sig);
  return text;
}

}  // namespace morva_shell::testing
