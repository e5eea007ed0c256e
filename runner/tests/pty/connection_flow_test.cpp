// Terminal output through the runner's connection (morva-runner-harness)
// to the scripted peer, when the peer stops reading for a while.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "morva_runner/util/base64.hpp"
#include "test_support.hpp"

namespace {

using namespace morva_test;

// Generous: what the runner holds for a terminal is a few hundred KiB, and
// without a bound it would hold the whole output (about 80 MB as Base64).
// A sanitized runner keeps freed memory in quarantine: it gets a small one,
// and more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssGrowthKib = 64 * 1024;
const std::vector<std::string> kSanitizerEnv = {"ASAN_OPTIONS=quarantine_size_mb=16"};
#else
constexpr long kRssGrowthKib = 32 * 1024;
const std::vector<std::string> kSanitizerEnv;
#endif

// The peak resident set of a process in KiB, from /proc.
long peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

bool is_output_with(const Json& e, const std::string& text) {
  if (e["event"] != "message") return false;
  const auto m = Json::parse(e["text"].get<std::string>());
  return m["type"] == "pty_output" &&
         morva_runner::util::base64_decode(m["payload"]["data"].get<std::string>())
                 .value_or("")
                 .find(text) != std::string::npos;
}

// A program that writes far more than the runner could hold while the peer
// reads nothing must be held up by its own output: the runner stays small,
// and once the peer reads again every byte arrives, in order.
TEST(TerminalFlow, OutputWaitsForAPeerThatStopsReading) {
  // About 60 MB of numbered lines.
  constexpr const char* kLines = "7500000";
  TempDir work;
  Peer peer;
  std::vector<std::string> env = kSanitizerEnv;
  env.push_back("HOME=" + work.path());
  Child runner({MORVA_HARNESS, "--url", peer.url(), "--token", "t", "--work-dir", work.path()},
               env);
  ASSERT_TRUE(peer.next_message("info"));
  // No echo and no LF to CR LF: the output is exactly what seq writes.
  const std::string script =
      std::string("stty -echo -opost; printf ready; read go; exec seq 1 ") + kLines;
  peer.send(
      {{"id", "c"},
       {"type", "pty_create"},
       {"payload", {{"session_id", "flood"}, {"command", "/bin/sh"}, {"args", {"-c", script}}}}});
  ASSERT_TRUE(peer.wait_for([](const Json& e) { return is_output_with(e, "ready"); }));
  const long before = peak_rss_kib(runner.pid());
  ASSERT_GT(before, 0);

  peer.command({{"op", "pause"}});
  peer.command({{"op", "pty_digest"}, {"session_id", "flood"}});
  peer.send({{"id", "i"},
             {"type", "pty_input"},
             {"payload",
              {{"session_id", "flood"}, {"data", morva_runner::util::base64_encode("go\n")}}}});
  std::this_thread::sleep_for(10s);
  const long paused = peak_rss_kib(runner.pid());
  peer.command({{"op", "resume"}});

  auto digest = peer.wait_for([](const Json& e) { return e["event"] == "pty_digest"; }, 150s);
  ASSERT_TRUE(digest);
  const long after = peak_rss_kib(runner.pid());

  Child expected({"/bin/sh", "-c",
                  std::string("seq 1 ") + kLines + " | sha256sum; seq 1 " + kLines + " | wc -c"});
  const auto sha = expected.read_line(30s);
  const auto bytes = expected.read_line(30s);
  ASSERT_TRUE(sha && bytes);
  EXPECT_EQ((*digest)["sha256"].get<std::string>(), sha->substr(0, 64));
  EXPECT_EQ((*digest)["bytes"].get<long>(), std::stol(*bytes));
  EXPECT_EQ((*digest)["exit_code"], 0);
  EXPECT_LT(paused - before, kRssGrowthKib) << "KiB before " << before << ", paused " << paused;
  EXPECT_LT(after - before, kRssGrowthKib) << "KiB before " << before << ", after " << after;
}

}  // namespace
