// The runner as a process (morva-runner-harness) against the scripted peer:
// its console lines, its log, its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.hpp"

namespace {

using namespace morva_test;

const std::string kToken = "tok-5ecret-9f3a";

struct Harness {
  Harness(const std::string& url, const TempDir& work, std::vector<std::string> env = {})
      : child({MORVA_HARNESS, "--url", url, "--token", kToken, "--work-dir", work.path()},
              with_home(std::move(env), work)) {}
  static std::vector<std::string> with_home(std::vector<std::string> env, const TempDir& work) {
    // No configuration file of the user's may leak in.
    env.push_back("HOME=" + work.path());
    return env;
  }
  Child child;
};

TEST(Harness, ConsoleLinesOfAConnectionThatDropsAndIsReplaced) {
  TempDir work;
  Peer peer;
  Harness h(peer.url(), work, {"MORVA_LOG=debug"});
  ASSERT_TRUE(peer.next_message("info"));
  peer.command({{"op", "drop"}});
  ASSERT_TRUE(peer.wait_for(
      [](const Json& e) { return e["event"] == "connected" && e.value("conn", 0) == 2; }));
  ASSERT_TRUE(peer.next_message("info"));
  peer.command({{"op", "close"}, {"code", 4002}});
  auto status = h.child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string err = h.child.err();
  // Standard error is a pipe: no escape sequences anywhere.
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  const std::string lines[] = {
      "  \u2714 Connected (runner r1)\n",
      // The peer drops the socket: the kernel reports a FIN ("connection
      // closed") or, when our ping was still unread there, a reset.
      "  \u2716 Connection lost: read error: ",
      "  \u25CF Reconnecting...\n",
      "  \u2714 Connected (runner r1)\n",
      "  \u25B2 Another runner connected \u2014 this session has been replaced.\n",
  };
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << err;
    at = found + line.size();
  }
  // Even at debug level the token appears nowhere.
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;
}

TEST(Harness, SigtermStopsWithACloseFrameWithoutCode) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir work;
    Peer peer;
    Harness h(peer.url(), work);
    ASSERT_TRUE(peer.next_message("info"));
    h.child.signal(sig);
    auto closed = peer.wait_for([](const Json& e) { return e["event"] == "closed"; });
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1005);
    auto status = h.child.wait(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(h.child.err(), "  \u2714 Connected (runner r1)\n");
  }
}

TEST(Harness, SigtermDuringTheBackOffEndsAtOnce) {
  TempDir work;
  Peer peer({.greeting = Json{{"op", "drop"}}});
  Harness h(peer.url(), work);
  ASSERT_TRUE(h.child.wait_err("Reconnecting...", 30s));
  h.child.signal(SIGTERM);
  auto status = h.child.wait(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(h.child.err(),
            "  \u2716 Connection lost: connection error: connection closed\n"
            "  \u25CF Reconnecting...\n");
}

TEST(Harness, InvalidMessagesAreLoggedAsWarnings) {
  TempDir work;
  Peer peer;
  Harness h(peer.url(), work, {"MORVA_LOG=morva_runner::client=warn"});
  ASSERT_TRUE(peer.next_message("info"));
  peer.command({{"op", "send"}, {"text", "{\"id\":\"1\"}"}});
  ASSERT_TRUE(h.child.wait_err("Invalid message: missing field `type`", 5s)) << h.child.err();
  EXPECT_NE(h.child.err().find("WARN  morva_runner::client] Invalid message:"), std::string::npos)
      << h.child.err();
}

// The connection's socket (and every other descriptor of the runner) is
// close-on-exec: a command cannot write frames to the service.
TEST(Harness, ACommandInheritsNoSocketOfTheRunner) {
  TempDir work;
  Peer peer;
  Harness h(peer.url(), work);
  ASSERT_TRUE(peer.next_message("info"));
  peer.send({{"id", "fds"},
             {"type", "exec"},
             {"payload", {{"command", "ls -l /proc/$$/fd; echo listed"}}}});
  auto answer = peer.next_message("exec_result");
  ASSERT_TRUE(answer);
  const std::string out = (*answer)["payload"]["stdout"];
  EXPECT_NE(out.find("listed"), std::string::npos) << out;
  EXPECT_EQ(out.find("socket:"), std::string::npos) << out;
}

// Reads of a FIFO without a writer, more of them than the limit the runner
// once had in flight, never wait for a writer and hold up neither the read
// loop nor commands, listings and pings; each one is answered.
TEST(Harness, ReadsThatNeverEndHoldUpNothing) {
  TempDir work;
  const std::string fifo = work.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Peer peer;
  Harness h(peer.url(), work);
  ASSERT_TRUE(peer.next_message("info"));
  constexpr int kReads = 1100;
  peer.command({{"op", "flood"},
                {"count", kReads},
                {"request", {{"type", "read_file"}, {"payload", {{"path", "fifo"}}}}}});
  ASSERT_TRUE(peer.wait_for([](const Json& e) { return e["event"] == "flood_done"; }, 20s));
  peer.send({{"id", "e"}, {"type", "exec"}, {"payload", {{"command", "echo ran"}}}});
  peer.send({{"id", "l"}, {"type", "list_files"}, {"payload", {{"path", "."}}}});
  peer.send({{"id", "p"}, {"type", "ping"}});
  for (const char* type : {"exec_result", "list_files_result", "pong"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(peer.next_message(type, 10s));
  }
  int answered = 0;
  while (answered < kReads && peer.next_message("read_file_result", 20s)) ++answered;
  EXPECT_EQ(answered, kReads);
}

TEST(Harness, AConfigurationErrorIsReported) {
  TempDir work;
  Child child({MORVA_HARNESS, "--url", "", "--token", kToken}, {"HOME=" + work.path()});
  auto status = child.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(child.err(),
            "  \u2716 server URL is required (--url, MORVA_RUNNER_URL, or config file)\n");
}

}  // namespace
