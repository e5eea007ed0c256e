// The updater against real servers on loopback: signatures made by Debian's
// minisign, TLS under a test CA, every request through a recording proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <morva_runner/util/base64.hpp>
#include <morva_shell/partial_updates.hpp>
#include <morva_shell/updater.hpp>
#include <numeric>
#include <optional>

#include "app_core.hpp"
#include "plugins/plugin_table.hpp"
#include "update_world.hpp"
#include "updater/manifest.hpp"

namespace morva_shell {
namespace {

using namespace morva_shell::testing;
using morva_runner::util::base64_decode;
using morva_runner::util::base64_encode;

// Every offered version is compared with this one.
const SemVer kInstalled = *SemVer::parse("1.9.94");
// The executable's content before any update; every refused run must leave exactly this.
const std::string kOldBuild = "#!/bin/sh\necho old build\n";
// The mode that both the test's setup and a real install must leave on the executable.
constexpr mode_t kExeMode = 0750;

// Deterministic bytes: the seed fixes the starting 32-bit state, and each byte is the low byte
// after three shift-xor steps. The same seed always gives the same bytes; seed 0 starts from state
// 1.
std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Splits on '\n' without producing an empty piece after a final newline. "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"}, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// Adds '\n' after each line, so join_lines(lines_of(t)) == t whenever t ends in a newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The 8-byte key id inside a minisign key or signature line.
std::string key_id_of(const MinisignKey& key) {
  return base64_decode(lines_of(read_file(key.public_file))[1])->substr(2, 8);
}

// The signature line also starts with the two-byte tag followed by the id. Only the id is
// replaced, so the signature bytes stay as signed while the file now claims another key.
std::string with_key_id(const std::string& minisig, const std::string& id) {
  auto lines = lines_of(minisig);
  auto raw = *base64_decode(lines[1]);
  raw.replace(2, 8, id);
  lines[1] = base64_encode(raw);
  return join_lines(lines);
}

// A release as the servers publish it; each attack changes one thing.
struct Release {
  std::string version = "1.9.95";
  std::string comment = "timestamp:1700000000\tfile:morva-desktop\tversion:1.9.95";
  std::string platform = "linux-x86_64";
  // The default artifact is 300000 bytes.
  std::string artifact = pseudo_random_bytes(300'000, 1);  // what is signed
  std::function<std::string(const std::string&)> serve;    // what is served instead
  // Names the server path the artifact is served under; "stall" is used as well.
  std::string route = "files";                             // "chunked": no Content-Length
  bool legacy = false;
  bool by_other_key = false;
  // Applied to the .minisig text after signing and before it goes into the manifest.
  std::function<std::string(const std::string&)> edit_signature;     // on the .minisig text
  // Default: an https address under route and the artifact's name.
  std::function<std::string(const World&, const std::string&)> url;  // from the artifact's name
  // Maps the manifest's path to the endpoint the updater is given; default is the HTTPS server.
  std::function<std::string(const World&, const std::string&)> endpoint;
  std::optional<std::string> manifest;  // replaces the manifest text
  UpdaterLimits limits;
};

struct Published {
  std::string endpoint;
  std::string artifact_name;
};

// The signature always covers r.artifact, through a separate ".signed" copy, while serve may
// change only the bytes served. The static counter gives each release its own artifact and
// manifest names, so releases published within one process never overwrite each other. The
// manifest carries the artifact's address and the Base64 of the .minisig text under the one
// platform key.
Published publish(const Release& r) {
  static int counter = 0;
  const World& w = World::get();
  const std::string name = "artifact-" + std::to_string(++counter);
  const fs::path signed_copy = w.dir() / (name + ".signed");
  write_file(signed_copy, r.artifact);
  write_file(w.root() / name, r.serve ? r.serve(r.artifact) : r.artifact);
  std::string minisig =
      w.sign(signed_copy, r.by_other_key ? w.other() : w.trusted(), r.comment, r.legacy);
  if (r.edit_signature) minisig = r.edit_signature(minisig);
  const std::string url = r.url ? r.url(w, name) : w.url("https", "/" + r.route + "/" + name);
  nlohmann::json manifest = {
      {"version", r.version},
      {"notes", "Fixes for " + name},
      {"pub_date", "2026-12-16T10:00:00Z"},
      {"platforms", {{r.platform, {{"url", url}, {"signature", base64_encode(minisig)}}}}}};
  // Uses the same counter value as the artifact, pairing "artifact-N" with "latest-N.json".
  const std::string manifest_name = "latest-" + std::to_string(counter) + ".json";
  write_file(w.root() / manifest_name, r.manifest.value_or(manifest.dump()));
  const std::string path = "/files/" + manifest_name;
  return {r.endpoint ? r.endpoint(w, path) : w.url("https", path), name};
}

// A directory holding the installed executable.
class InstallDir {
 public:
  // Each instance is a fresh "install-N" directory holding the old build.
  InstallDir() {
    static int counter = 0;
    dir_ = World::get().dir() / ("install-" + std::to_string(++counter));
    fs::create_directories(dir_);
    write_file(exe(), kOldBuild);
    ::chmod(exe().c_str(), kExeMode);
  }
  fs::path exe() const { return dir_ / "morva-desktop"; }
  const fs::path& dir() const { return dir_; }

  // File names only, sorted, so the comparisons below do not depend on directory order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t mode() const {
    struct stat st {};
    ::stat(exe().c_str(), &st);
    // The mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
  // No other entry, the same bytes and the same mode is what a refused run must leave. The content
  // is compared with ==, so a mismatch prints the message rather than both 300 KB contents.
  void expect_only(const std::string& content) const {
    EXPECT_EQ(entries(), std::vector<std::string>{"morva-desktop"});
    EXPECT_TRUE(read_file(exe()) == content) << "the executable changed";
    EXPECT_EQ(mode(), kExeMode);
  }

 private:
  fs::path dir_;
};

Updater updater_for(const std::string& endpoint, const InstallDir& install,
                    UpdaterLimits limits = {}) {
  // Settings are the one endpoint and the trusted key's setting; the installed version is
  // kInstalled.
  return Updater({{endpoint}, World::get().trusted().setting}, kInstalled, install.exe(), limits);
}

// What a whole update run ends in: "installed", "no update" or the error.
std::string run_update(const Updater& updater, std::vector<DownloadEvent>* events = nullptr) {
  // check gives an error, an empty optional when nothing newer is offered, or the Update.
  auto checked = updater.check();
  if (!checked) return checked.error();
  if (!*checked) return "no update";
  auto done = updater.download_and_install(**checked, [&](const DownloadEvent& e) {
    if (events) events->push_back(e);
  });
  return done ? "installed" : done.error();
}

// Records a failure but does not stop the test. It returns nullopt on an error or on no update, so
// callers assert on the result.
std::optional<Update> offered(const Updater& updater) {
  auto checked = updater.check();
  if (!checked) ADD_FAILURE() << checked.error();
  if (checked && !*checked) ADD_FAILURE() << "no update";
  return checked ? *checked : std::nullopt;
}

// The default release, published and checked by an updater of its own.
struct Offer {
  // Members initialize in declaration order: updater reads install.exe(), and update uses updater,
  // so this order must be kept.
  InstallDir install;
  Updater updater = updater_for(publish(Release{}).endpoint, install);
  std::optional<Update> update = offered(updater);
};

// The World is built once per suite and torn down after it. SetUp clears the proxy log so each
// test sees only its own requests.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { World::get(); }
  static void TearDownTestSuite() { World::tear_down(); }
  void SetUp() override {
    ASSERT_FALSE(HasFatalFailure());
    World::get().clear_proxy_log();
  }
  // The line the proxy logs for a tunnel to localhost on the given port.
  std::string connect_line(int port) { return "CONNECT localhost:" + std::to_string(port); }
};

TEST_F(UpdaterTest, InstallsASignedUpdateWithProgressThroughTheProxy) {
  struct Case {
    bool legacy;
    std::string route;
    bool redirected;  // the artifact's address answers with a redirect to https
  };
  // Four runs: prehashed signature, legacy signature, the chunked route with no Content-Length,
  // and an artifact address that redirects.
  for (const Case& c : {Case{false, "files", false}, Case{true, "files", false},
                        Case{false, "chunked", false}, Case{false, "files", true}}) {
    SCOPED_TRACE((c.legacy ? "legacy signature, " : "prehashed signature, ") + c.route +
                 (c.redirected ? ", redirected" : ""));
    const World& w = World::get();
    w.clear_proxy_log();
    Release r;
    r.legacy = c.legacy;
    r.route = c.route;
    if (c.redirected)
      r.url = [](const World& w, const std::string& name) {
        return w.url("https", "/redirect?to=" + w.url("https", "/files/" + name));
      };
    const auto published = publish(r);
    InstallDir install;
    const auto updater = updater_for(published.endpoint, install);

    auto checked = updater.check();
    ASSERT_TRUE(checked.has_value()) << checked.error();
    ASSERT_TRUE(checked->has_value());
    const Update& update = **checked;
    EXPECT_EQ(update.version.to_string(), "1.9.95");
    EXPECT_EQ(update.date, "2026-12-16T10:00:00Z");
    EXPECT_EQ(update.notes, "Fixes for " + published.artifact_name);
    // The check asked exactly the configured endpoint, once.
    EXPECT_EQ(w.proxy_log(), std::vector<std::string>{connect_line(w.ports().https)});

    std::vector<DownloadEvent> events;
    auto done =
        updater.download_and_install(update, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(read_file(install.exe()) == r.artifact);
    EXPECT_EQ(install.mode(), kExeMode);
    EXPECT_EQ(install.entries(), std::vector<std::string>{"morva-desktop"});

    // The expected shape is Started first, Finished last, and only Progress events in between.
    ASSERT_GE(events.size(), 3u);
    const auto* started = std::get_if<DownloadStarted>(&events.front());
    ASSERT_NE(started, nullptr);
    // The chunked route sends no length, so Started carries no content length; the other routes
    // report the artifact's 300000 bytes.
    if (c.route == "chunked")
      EXPECT_EQ(started->content_length, std::nullopt);
    else
      EXPECT_EQ(started->content_length, r.artifact.size());
    EXPECT_TRUE(std::holds_alternative<DownloadFinished>(events.back()));
    std::uint64_t total = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      const auto* p = std::get_if<DownloadProgress>(&events[i]);
      ASSERT_NE(p, nullptr) << "event " << i;
      total += p->chunk_length;
    }
    // The chunk lengths add up to the artifact's size, so every byte was reported once.
    EXPECT_EQ(total, r.artifact.size());
  }
}

// Each row changes one thing in the default Release, and the outcome must begin with the row's
// text. Afterwards the install directory must hold only the unchanged old build.
TEST_F(UpdaterTest, RefusesEveryAttackWithNothingWritten) {
  struct Attack {
    std::string name;
    std::function<void(Release&)> change;
    std::string refusal;  // the start of the error text
  };
  // Flips the low bit of the middle byte; for the 300000-byte artifact that is index 150000.
  const auto flip = [](const std::string& s) {
    auto t = s;
    t[t.size() / 2] ^= 0x01;
    return t;
  };
  const std::vector<Attack> attacks = {
      {"signed by another key under the trusted key's id",
       [](Release& r) {
         // Signed by the other key but relabelled with the trusted key's id, so the id check
         // passes and only the signature check can refuse it.
         r.by_other_key = true;
         r.edit_signature = [](const std::string& sig) {
           return with_key_id(sig, key_id_of(World::get().trusted()));
         };
       },
       "signature invalid: the artifact does not match its signature"},
      {"signed by another key", [](Release& r) { r.by_other_key = true; },
       "signature invalid: signed by key"},
      {"wrong key id",
       [](Release& r) {
         // Signed by the trusted key but labelled with the other key's id, which is refused by id
         // before any bytes are checked.
         r.edit_signature = [](const std::string& sig) {
           return with_key_id(sig, key_id_of(World::get().other()));
         };
       },
       "signature invalid: signed by key"},
      {"one flipped byte", [&](Release& r) { r.serve = flip; },
       "signature invalid: the artifact does not match its signature"},
      {"one flipped byte, legacy form",
       [&](Release& r) {
         r.serve = flip;
         r.legacy = true;
       },
       "signature invalid: the artifact does not match its signature"},
      {"truncated artifact",
       [](Release& r) { r.serve = [](const std::string& s) { return s.substr(0, s.size() - 1); }; },
       "signature invalid: the artifact does not match its signature"},
      {"extra bytes", [](Release& r) { r.serve = [](const std::string& s) { return s + "\n"; }; },
       "signature invalid: the artifact does not match its signature"},
      {"tampered trusted comment",
       [](Release& r) {
         r.edit_signature = [](const std::string& sig) {
           auto lines = lines_of(sig);
           lines[2] += " trusted:yes";
           return join_lines(lines);
         };
       },
       "signature invalid: the trusted comment does not match its signature"},
      {"an old build offered under a newer version",
       [](Release& r) { r.comment = "timestamp:1\tfile:morva-desktop\tversion:1.9.90"; },
       "signature invalid: the signed version \"1.9.90\""},
      {"signature that is not a minisign file",
       [](Release& r) {
         // A single byte, not a minisign file at all.
         r.edit_signature = [](const std::string&) { return std::string("\x01"); };
       },
       "signature invalid:"},
      {"lower version", [](Release& r) { r.version = "1.9.93"; }, "no update"},
      {"same version", [](Release& r) { r.version = "1.9.94"; }, "no update"},
      {"manifest without this platform", [](Release& r) { r.platform = "linux-aarch64"; },
       "check failed: the manifest offers nothing for linux-x86_64"},
      {"http:// url",
       [](Release& r) {
         // An http artifact address is refused at check time, before any download.
         r.url = [](const World& w, const std::string& name) {
           return w.url("http", "/files/" + name);
         };
       },
       "check failed: the update's url is not an https address"},
      {"artifact redirected to http",
       [](Release& r) {
         // The artifact's https address redirects to http; the redirect itself is refused.
         r.url = [](const World& w, const std::string& name) {
           return w.url("https", "/redirect?to=" + w.url("http", "/files/" + name));
         };
       },
       "download failed: Protocol \"http\""},
      {"manifest redirected to http",
       [](Release& r) {
         r.endpoint = [](const World& w, const std::string& path) {
           return w.url("https", "/redirect?to=" + w.url("http", path));
         };
       },
       "check failed: Protocol \"http\""},
      {"too many redirects",
       [](Release& r) {
         r.endpoint = [](const World& w, const std::string& path) {
           std::string url = w.url("https", path);
           // Each pass wraps the address in one more redirect, making four hops before the
           // manifest, one more than the three allowed.
           for (int i = 0; i < 4; ++i) url = w.url("https", "/redirect?to=" + url);
           return url;
         };
       },
       "check failed: Maximum (3) redirects followed"},
      {"endpoint over http",
       [](Release& r) {
         r.endpoint = [](const World& w, const std::string& path) { return w.url("http", path); };
       },
       "check failed: not an https address"},
      {"TLS: certificate from an untrusted CA",
       [](Release& r) {
         // The rogue server's certificate chains to the authority that SSL_CERT_FILE does not
         // name.
         r.endpoint = [](const World& w, const std::string& path) { return w.url("rogue", path); };
       },
       "check failed: SSL certificate problem"},
      {"TLS: certificate for another host name",
       [](Release& r) {
         // By numeric address, which the localhost-only certificate does not cover.
         r.endpoint = [](const World& w, const std::string& path) { return w.url("ip", path); };
       },
       "check failed: SSL: no alternative certificate subject name"},
      {"artifact over the cap", [](Release& r) { r.limits.max_artifact_bytes = 299'999; },
       "download failed: the artifact is larger than the cap of 299999 bytes"},
      {"artifact over the cap, length unknown",
       [](Release& r) {
         // With no Content-Length, the cap must be enforced on the bytes received; 299999 is one
         // byte under the artifact's size.
         r.route = "chunked";
         r.limits.max_artifact_bytes = 299'999;
       },
       "download failed: the artifact is larger than the cap of 299999 bytes"},
      {"stalled transfer",
       [](Release& r) {
         r.route = "stall";
         // A one-second window, so the stalled route fails quickly.
         r.limits.low_speed_time_s = 1;
       },
       "download failed: Operation too slow"},
      {"artifact missing",
       [](Release& r) {
         // An address the server does not publish.
         r.url = [](const World& w, const std::string&) { return w.url("https", "/files/none"); };
       },
       "download failed:"},
      {"manifest that is not JSON", [](Release& r) { r.manifest = "<html>update</html>"; },
       "check failed: the manifest is not JSON"},
      {"manifest over the cap", [](Release& r) { r.limits.max_manifest_bytes = 64; },
       "check failed: the manifest is larger than 64 bytes"},
      {"manifest version that is not semantic", [](Release& r) { r.version = "1.9.95.1"; },
       "check failed: the manifest's version"},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Release r;
    attack.change(r);
    const auto published = publish(r);
    InstallDir install;
    // The row's limits reach the updater, so the limit rows take effect while the other rows use
    // the defaults.
    const std::string outcome = run_update(updater_for(published.endpoint, install, r.limits));
    EXPECT_TRUE(outcome.starts_with(attack.refusal)) << outcome;
    install.expect_only(kOldBuild);
  }
}

// Only versions of strictly higher precedence than 1.9.94 are offered. A pre-release of the next
// patch counts as newer; "+7" build metadata makes an equal version; a pre-release of 1.9.94 is
// lower.
TEST_F(UpdaterTest, OffersOnlyStrictlyNewerVersions) {
  struct Case {
    std::string version;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"1.9.95-rc.1", true}, {"1.10.0", true},       {"1.9.94", false},
      {"1.9.94+7", false},   {"1.9.94-rc.1", false}, {"1.9.93", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Release r;
    r.version = c.version;
    InstallDir install;
    auto checked = updater_for(publish(r).endpoint, install).check();
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(checked->has_value(), c.offered);
  }

  // An update object that is not newer is refused before anything is fetched.
  Offer offer;
  ASSERT_TRUE(offer.update);
  World::get().clear_proxy_log();
  for (const char* version : {"1.9.94", "1.9.93"}) {
    // The offered update with its version lowered. download_and_install refuses it with "not
    // newer:" before fetching, so the proxy log stays empty.
    Update stale = *offer.update;
    stale.version = *SemVer::parse(version);
    auto done = offer.updater.download_and_install(stale, {});
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("not newer: ")) << done.error();
  }
  EXPECT_TRUE(World::get().proxy_log().empty());
  offer.install.expect_only(kOldBuild);
}

// Each case sets its own variables for one check; the World's HTTPS_PROXY is removed before and
// restored after. The proxy logs a request only when the case's variables route through it. A
// NO_PROXY or no_proxy list containing localhost makes the check connect directly.
TEST_F(UpdaterTest, HonoursTheUsualProxyVariables) {
  const World& w = World::get();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(w.ports().proxy);
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {{{"https_proxy", proxy}}, true},
      {{{"ALL_PROXY", proxy}}, true},
      {{{"all_proxy", proxy}}, true},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "localhost"}}, false},
      {{{"https_proxy", proxy}, {"no_proxy", "example.org,localhost"}}, false},
      {{}, false},
  };
  // One updater serves every case, so the variables must be read at each check, not when the
  // Updater is built.
  const auto published = publish(Release{});
  InstallDir install;
  const auto updater = updater_for(published.endpoint, install);
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += std::string(name) + "=" + value + " ";
    SCOPED_TRACE(trace);
    ::unsetenv("HTTPS_PROXY");
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    w.clear_proxy_log();
    auto checked = updater.check();
    // The case's variables are removed and HTTPS_PROXY restored before the assertion, so a failed
    // case leaves no variable set for later tests.
    for (const auto& [name, value] : c.env) ::unsetenv(name);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(w.proxy_log().size(), c.proxied ? 1u : 0u);
  }
}

TEST_F(UpdaterTest, AThrowingEventSinkIsAFailureNotACrash) {
  // throw_at 0 throws at Started, 1 at the first Progress, and -1 at Finished. In each case the
  // exception text becomes part of the error and the old build stays.
  for (int throw_at : {0, 1, -1}) {  // Started, the first Progress, Finished
    SCOPED_TRACE(throw_at);
    Offer offer;
    ASSERT_TRUE(offer.update);
    int seen = 0;
    auto done = offer.updater.download_and_install(*offer.update, [&](const DownloadEvent& e) {
      const bool finished = std::holds_alternative<DownloadFinished>(e);
      // seen counts every event, so 0 and 1 pick by position; -1 never equals a count, so only the
      // Finished test fires it.
      if (seen++ == throw_at || (throw_at < 0 && finished)) throw std::runtime_error("page gone");
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "download failed: progress event: page gone");
    offer.install.expect_only(kOldBuild);
  }
}

// Runs `body` without the right to write into `dir`: as root in a child
// that gives up root, otherwise with the directory made read-only.
std::string without_write_access(const fs::path& dir, const std::function<std::string()>& body) {
  // Without root, the directory's mode is changed for the call and then set to 0755, not to its
  // earlier mode.
  if (::geteuid() != 0) {
    ::chmod(dir.c_str(), 0555);
    auto out = body();
    ::chmod(dir.c_str(), 0755);
    return out;
  }
  int fds[2];
  // The pipe carries body's result string from the child back to the parent.
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "could not drop root";
    // The group is changed before the user, since after setuid the process could no longer change
    // its group. If either fails, the fixed text fails the callers' prefix checks.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes once the child exits, because the parent closed its own
  // write end first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// The first phase checks that the download is refused before anything is requested. The second
// downloads with write access and then has only the install refused.
TEST_F(UpdaterTest, ADirectoryThatIsNotWritableChangesNothing) {
  Offer offer;
  ASSERT_TRUE(offer.update);
  // References into offer, so the calls below act on its updater and install directory.
  const auto& [install, updater, update] = offer;

  // Download: refused before the artifact is asked for.
  World::get().clear_proxy_log();
  auto download = without_write_access(install.dir(), [&] {
    auto d = updater.download(*update, {});
    return d ? std::string("downloaded") : d.error();
  });
  EXPECT_TRUE(download.starts_with("not writable: " + install.dir().string())) << download;
  EXPECT_TRUE(World::get().proxy_log().empty());
  install.expect_only(kOldBuild);

  // Install: the verified file is there, but the rename is refused.
  {
    // The verified download is made while the directory is still writable.
    auto downloaded = updater.download(*update, {});
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    auto installed = without_write_access(install.dir(), [&] {
      auto i = updater.install(std::move(*downloaded));
      return i ? std::string("installed") : i.error();
    });
    EXPECT_TRUE(installed.starts_with("not writable: ")) << installed;
    EXPECT_TRUE(read_file(install.exe()) == kOldBuild);
  }
  install.expect_only(kOldBuild);  // the temporary file went with its owner
}

// A program the user cannot replace is offered nothing: the check answers
// "not writable" and asks the endpoint nothing.
TEST_F(UpdaterTest, AnExecutableTheUserCannotReplaceIsNotOfferedAnUpdate) {
  // One release serves every check. check_of builds a fresh Updater for the given executable and
  // maps the result to "offered", "no update" or the error text.
  const std::string endpoint = publish(Release{}).endpoint;
  const auto check_of = [&](const fs::path& exe) {
    World::get().clear_proxy_log();
    auto checked = Updater({{endpoint}, World::get().trusted().setting}, kInstalled, exe).check();
    return checked ? std::string(*checked ? "offered" : "no update") : checked.error();
  };

  InstallDir install;
  auto checked = without_write_access(install.dir(), [&] { return check_of(install.exe()); });
  EXPECT_TRUE(checked.starts_with("not writable: " + install.dir().string())) << checked;
  EXPECT_TRUE(World::get().proxy_log().empty());

  // The system's folders are its package manager's, even to root.
  for (const char* dir : {"/usr/bin", "/usr/lib/morva-desktop", "/usr/local/../bin", "/bin"}) {
    SCOPED_TRACE(dir);
    // The error quotes the path as given, even though "/usr/local/../bin" reduces lexically to
    // "/usr/bin".
    checked = check_of(fs::path(dir) / "morva-desktop");
    EXPECT_TRUE(checked.starts_with("not writable: " + std::string(dir) + ": ")) << checked;
    EXPECT_TRUE(World::get().proxy_log().empty());
  }
  // /usr/local is the administrator's: updated by whoever may write there.
  if (::access("/usr/local/bin", W_OK) == 0)
    EXPECT_EQ(check_of("/usr/local/bin/morva-desktop"), "offered");
  // The same install directory, writable again, is offered the update, so the first refusal came
  // from write access alone.
  EXPECT_EQ(check_of(install.exe()), "offered");
}

// The release script gets the secret key, version, address and notes, and writes the manifest to
// stdout. Notes holding quotes and a newline must come back from the check unchanged.
TEST_F(UpdaterTest, TheReleaseScriptSignsAndWritesTheManifest) {
  const World& w = World::get();
  const std::string script = std::string(MORVA_SOURCE_DIR) + "/tools/release.sh";
  const std::string artifact = pseudo_random_bytes(50'000, 7);
  write_file(w.root() / "release-build", artifact);
  const fs::path manifest = w.root() / "release.json";
  const std::string notes = "Fixes \"quoted\" things\nand more";
  ASSERT_EQ(sh(script + " --key " + w.trusted().secret_file.string() + " --version 1.9.95 --url " +
               w.url("https", "/files/release-build") + " --notes '" + notes + "' " +
               (w.root() / "release-build").string() + " > " + manifest.string()),
            0);
  // Removes any .minisig next to the build, leaving only the build and the manifest to be served.
  fs::remove(w.root() / "release-build.minisig");

  InstallDir install;
  const auto updater = updater_for(w.url("https", "/files/release.json"), install);
  auto update = updater.check();
  ASSERT_TRUE(update.has_value()) << update.error();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->notes, notes);
  EXPECT_FALSE((*update)->date.empty());
  auto done = updater.download_and_install(**update, {});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(read_file(install.exe()) == artifact);

  // The script also prints the "pubkey" setting of a public-key file.
  const fs::path setting = w.dir() / "setting.txt";
  // --pubkey prints the same Base64 setting that make_key computed, followed by a newline.
  ASSERT_EQ(sh(script + " --pubkey " + w.trusted().public_file.string() + " > " + setting.string()),
            0);
  EXPECT_EQ(read_file(setting), w.trusted().setting + "\n");
  // The setting is the whole file: its comment line (whose key id minisign
  // writes without leading zeros, so its length varies) and the key itself,
  // "Ed", the 8-byte id and 32 bytes of key in Base64, and a newline.
  const auto file = morva_runner::util::base64_decode(w.trusted().setting);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with("untrusted comment: ")) << *file;
  const auto key_line = file->substr(file->find('\n') + 1);
  // The key is 2 + 8 + 32 = 42 bytes, which is 56 Base64 characters, plus the newline makes 57;
  // Base64 of "Ed" begins "RW".
  EXPECT_EQ(key_line.size(), 57u) << key_line;
  EXPECT_TRUE(key_line.starts_with("RW")) << key_line;
}

// The day is limited by month length. February has 29 days only in leap years: years divisible by
// 4, except those divisible by 100 but not by 400, so year zero counts as leap. A second of 60
// with a fraction, and numeric offsets, are accepted.
TEST(ManifestDateTest, DaysAreLimitedByMonthAndLeapYear) {
  struct Case {
    const char* date;
    bool valid;
  };
  const Case cases[] = {
      {"2026-02-28T10:00:00Z", true},      {"2026-02-29T10:00:00Z", false},
      {"2026-02-31T10:00:00Z", false},     {"2028-02-29T10:00:00Z", true},
      {"2000-02-29T10:00:00Z", true},      {"1900-02-29T10:00:00Z", false},
      {"2026-04-30T10:00:00+02:00", true}, {"2026-04-31T10:00:00+02:00", false},
      {"2026-06-31T10:00:00Z", false},     {"2026-09-31T10:00:00Z", false},
      {"2026-11-31T10:00:00Z", false},     {"2026-12-31T23:59:60.5Z", true},
      {"2026-01-31T10:00:00Z", true},      {"2026-01-00T10:00:00Z", false},
      {"2026-13-01T10:00:00Z", false},     {"0000-02-29T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(updater::manifest::is_rfc3339(c.date), c.valid);
  }
}

// An update cut short by the exit leaves no file: the exit path removes
// the download in progress.
TEST_F(UpdaterTest, TheExitPathRemovesADownloadInProgress) {
  // At the first Progress event, the sink lists the directory, runs remove_partial_updates as the
  // exit path would, and lists it again; the download then fails because its file is gone.
  Offer o;
  ASSERT_TRUE(o.update);
  std::vector<std::string> during, after_exit;
  auto done = o.updater.download_and_install(*o.update, [&](const DownloadEvent& e) {
    // The check that during is empty makes the sink act only once.
    if (!std::holds_alternative<DownloadProgress>(e) || !during.empty()) return;
    during = o.install.entries();
    remove_partial_updates();
    after_exit = o.install.entries();
  });
  EXPECT_FALSE(done.has_value());  // its file is gone, so is the install
  ASSERT_EQ(during.size(), 2u);
  // Entries are sorted and '.' sorts before 'm', so the partial file is the first of the two.
  EXPECT_TRUE(during[0].starts_with(".morva-desktop.update-")) << during[0];
  EXPECT_EQ(after_exit, std::vector<std::string>{"morva-desktop"});
  o.install.expect_only(kOldBuild);
}

// At start only this program's leftovers go: files of the partial name
// that no live download holds locked.
TEST_F(UpdaterTest, AtStartOnlyUnheldPartialFilesOfThisProgramAreRemoved) {
  InstallDir install;
  const fs::path& root = install.dir();
  const auto exe = install.exe();
  // These names are removed: the executable's name behind a dot, then ".update-" and exactly six
  // characters. The kept names have a wrong prefix, five or seven characters, no leading dot, or
  // are a directory, a symbolic link or a locked file.
  const std::vector<std::string> stale = {".morva-desktop.update-a1B2c3",
                                          ".morva-desktop.update-XXXXXX"};
  const std::vector<std::string> kept = {
      ".morva-desktop.update-held00",  // a live download's, locked below
      ".other.update-a1B2c3",
      ".morva-desktop.update-a1B2c",
      ".morva-desktop.update-a1B2c3d",
      "morva-desktop.update-a1B2c3",
      ".morva-desktop.update-dir000",  // a directory
      ".morva-desktop.update-link00",  // a symbolic link to a file
      "morva-desktop"};
  for (const auto& name : stale) write_file(root / name, "partial");
  for (const auto& name : kept) {
    if (name.ends_with("dir000")) {
      fs::create_directory(root / name);
    } else if (name.ends_with("link00")) {
      write_file(root / "target", "t");
      fs::create_symlink(root / "target", root / name);
    } else if (name != "morva-desktop") {
      write_file(root / name, "other");
    }
  }
  // A read-only descriptor is enough for flock. The exclusive lock stands for a live download
  // holding the file.
  const int live = ::open((root / ".morva-desktop.update-held00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  remove_stale_updates(exe);
  ::close(live);
  // symlink_status checks the names themselves without following links.
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(root / name))) << name;
  // The link's target stays, so a kept link is not followed either.
  EXPECT_TRUE(fs::exists(root / "target"));
}

TEST(UpdaterSettingsTest, ReadsExactlyTheTwoKeys) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Both keys are required: endpoints as an array of strings and pubkey as a string; a non-object
  // is refused. The row with an extra key also has an empty list.
  const std::vector<Case> cases = {
      {R"({"endpoints": ["https://u.example/latest.json"], "pubkey": "a2V5"})", true},
      {R"({"endpoints": ["https://u.example/latest.json"]})", false},
      {R"({"endpoints": "https://u.example/latest.json", "pubkey": "a2V5"})", false},
      {R"({"endpoints": [1], "pubkey": "a2V5"})", false},
      {R"({"endpoints": [], "pubkey": "a2V5", "dialog": true})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = UpdaterSettings::from_json(nlohmann::json::parse(c.json));
    EXPECT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://u.example/latest.json"});
      EXPECT_EQ(s->pubkey, "a2V5");
    }
  }
}

TEST(UpdaterEventsTest, CarryThePagesFieldNames) {
  // Field names are camelCase, an unknown length serializes as null, and Finished carries no data.
  EXPECT_EQ(to_json(DownloadEvent{DownloadStarted{42}}).dump(),
            R"({"event":"Started","data":{"contentLength":42}})");
  EXPECT_EQ(to_json(DownloadEvent{DownloadStarted{}}).dump(),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(to_json(DownloadEvent{DownloadProgress{7}}).dump(),
            R"({"event":"Progress","data":{"chunkLength":7}})");
  EXPECT_EQ(to_json(DownloadEvent{DownloadFinished{}}).dump(), R"({"event":"Finished"})");
}

// The page commands on an application without a display, set up as the host
// sets it up: the context's settings and version, the executable at start.
class CommandApp {
 public:
  CommandApp(const std::string& endpoint, const InstallDir& install) {
    auto& core = *app_.core();
    // The "updater" component has the same two keys UpdaterSettings reads, pointing at the
    // published release.
    core.context.components["updater"] = {{"endpoints", {endpoint}},
                                          {"pubkey", World::get().trusted().setting}};
    core.context.package.version = kInstalled;
    core.executable = install.exe();
  }
  const AppHandle& app() const { return app_; }

  // Runs the command and waits for its answer from the worker thread.
  Outcome call(std::string_view key, Json args = Json::object()) const {
    for (const auto& command : plugins::updater_commands()) {
      if (command.key != key) continue;
      std::promise<Outcome> answered;
      Invoke invoke{std::string(key), std::move(args), "main",
                    Responder([&](Outcome o) { answered.set_value(std::move(o)); })};
      command.run(app_, invoke);
      return answered.get_future().get();
    }
    return std::unexpected("no such command");
  }

 private:
  AppHandle app_ = AppHandle::detached();
};

TEST_F(UpdaterTest, PageCommandsCheckThenInstallTheOfferedUpdate) {
  InstallDir install;
  Release r;
  CommandApp commands(publish(r).endpoint, install);

  // An install before any download is refused with its own message.
  auto early = commands.call("plugin:updater|install");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "install failed: no update has been downloaded");
  // A download before any check is refused too.
  ASSERT_FALSE(commands.call("plugin:updater|download", {{"onEvent", 3}}));

  // check answers an object with the offered version, the installed version as currentVersion, the
  // date and the notes.
  auto checked = commands.call("plugin:updater|check");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["version"], "1.9.95");
  EXPECT_EQ((*checked)["currentVersion"], "1.9.94");
  EXPECT_EQ((*checked)["date"], "2026-12-16T10:00:00Z");
  EXPECT_TRUE((*checked)["notes"].get<std::string>().starts_with("Fixes for "));
  install.expect_only(kOldBuild);

  // The download answers null and keeps the verified file aside; the executable is not replaced
  // until install.
  auto downloaded = commands.call("plugin:updater|download", {{"onEvent", 3}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(*downloaded, Json(nullptr));
  EXPECT_TRUE(read_file(install.exe()) == kOldBuild) << "replaced before install";

  // Install replaces the executable, leaves no other entry and keeps the mode.
  auto installed = commands.call("plugin:updater|install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(read_file(install.exe()) == r.artifact);
  EXPECT_EQ(install.entries(), std::vector<std::string>{"morva-desktop"});
  EXPECT_EQ(install.mode(), kExeMode);
  // The installed update is no longer on offer.
  EXPECT_FALSE(commands.call("plugin:updater|download_and_install", {{"onEvent", 3}}));
}

// Each row gives what check answers and then what download_and_install answers. When check
// answered null or failed, nothing was checked. When an update was offered with a bad signature,
// verification refuses it.
TEST_F(UpdaterTest, PageCommandsAnswerNullOrTheUpdatersFailure) {
  struct Case {
    std::string name;
    std::function<void(Release&)> change;
    std::string check;    // "null", "offered" or the start of the rejection
    std::string install;  // what download_and_install then answers
  };
  const std::vector<Case> cases = {
      {"same version", [](Release& r) { r.version = "1.9.94"; }, "null",
       "download failed: no update has been checked"},
      {"not JSON", [](Release& r) { r.manifest = "{not json"; },
       "check failed: ", "download failed: no update has been checked"},
      {"signed by another key", [](Release& r) { r.by_other_key = true; }, "offered",
       "signature invalid: "},
      {"flipped byte",
       [](Release& r) {
         r.serve = [](std::string a) {
           a[1000] ^= 1;
           return a;
         };
       },
       "offered", "signature invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir install;
    Release r;
    c.change(r);
    CommandApp commands(publish(r).endpoint, install);
    auto checked = commands.call("plugin:updater|check");
    if (c.check == "null") {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, Json(nullptr));
    } else if (c.check == "offered") {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ((*checked)["version"], "1.9.95");
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().starts_with(c.check)) << checked.error();
    }
    // onEvent 1 is a handler number; no row expects any event to matter.
    auto done = commands.call("plugin:updater|download_and_install", {{"onEvent", 1}});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.install)) << done.error();
    install.expect_only(kOldBuild);
  }

  InstallDir install;
  CommandApp unset("https://localhost:1/latest.json", install);
  // The settings are removed after construction, so check fails on missing settings, before using
  // the endpoint.
  unset.app().core()->context.components.clear();
  auto none = unset.call("plugin:updater|check");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "check failed: the updater has no settings");
}

}  // namespace
}  // namespace morva_shell
