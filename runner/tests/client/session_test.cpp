// The client's sessions against a real WebSocket peer (python3-websockets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "fake_platform.hpp"
#include "morva_runner/client/client.hpp"
#include "morva_runner/util/base64.hpp"
#include "test_support.hpp"

namespace {

using namespace morva_test;
using morva_runner::client::Client;
using morva_runner::client::RunnerStatus;
namespace runtime = morva_runner::runtime;

// One client run loop on a runtime of its own, against a peer.
class ClientSession : public ::testing::Test {
 protected:
  void start(const std::string& url, const std::string& token = "secret-token") {
    morva_runner::config::Config config{token, url, work_.path(), false};
    client_ = std::make_unique<Client>(std::move(config), rt_, platform_);
    stop_ = client_->shutdown_sender();
    status_.emplace(client_->status_receiver());
    run_ = rt_.spawn([](Client* c) -> runtime::Task<void> { co_await c->run(); }(client_.get()));
  }
  void TearDown() override {
    if (client_) {
      stop_->send(true);
      EXPECT_TRUE(finished(10s));
    }
  }
  bool finished(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!run_.is_finished()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  RunnerStatus status() const { return status_->borrow(); }
  bool wait_status(const RunnerStatus& want, std::chrono::milliseconds timeout = 10s) {
    return wait_status_of({want}, timeout);
  }
  // Waits for any of the statuses in `wants`.
  bool wait_status_of(std::initializer_list<RunnerStatus> wants,
                      std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::find(wants.begin(), wants.end(), status()) == wants.end()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static RunnerStatus connected(std::string id) { return {RunnerStatus::Connected{std::move(id)}}; }
  static RunnerStatus error(std::string m) { return {RunnerStatus::Error{std::move(m)}}; }
  static std::string status_text(const RunnerStatus& s) {
    return morva_runner::client::to_json(s).dump();
  }
  // Sends a request and returns the runner's answer to it.
  Json ask(Peer& peer, const Json& request) {
    peer.send(request);
    auto answer = peer.next_message(request["type"].get<std::string>() + "_result");
    EXPECT_TRUE(answer.has_value()) << request.dump();
    return answer.value_or(Json());
  }

  runtime::Runtime rt_{4};
  TempDir work_;
  std::shared_ptr<morva_runner::platform::fake::FakePlatform> platform_ =
      std::make_shared<morva_runner::platform::fake::FakePlatform>();
  std::unique_ptr<Client> client_;
  morva_runner::client::ShutdownSender stop_;
  std::optional<runtime::WatchReceiver<RunnerStatus>> status_;
  runtime::JoinHandle run_;
};

Json greeting_command(const Json& greeting) {
  return {{"op", "send"}, {"text", greeting.dump()}};
}

TEST_F(ClientSession, GreetingThenInfoFirstAndAnImmediatePing) {
  struct Case {
    const char* name;
    Json greeting;
    std::string runner_id;
  } cases[] = {
      {"with runner_id", {{"type", "connected"}, {"runner_id", "r-42"}}, "r-42"},
      {"without runner_id", {{"type", "connected"}}, "unknown"},
      {"runner_id not a string", {{"type", "connected"}, {"runner_id", 7}}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({.greeting = greeting_command(c.greeting)});
    start(peer.url() + "?a=b c", "tok en&=");
    auto conn = peer.wait_for([](const Json& e) { return e["event"] == "connected"; });
    ASSERT_TRUE(conn);
    // The token is appended form-encoded after the pairs already there.
    EXPECT_EQ((*conn)["path"], "/morva/ws/v1/runner?a=b%20c&token=tok+en%26%3D");
    ASSERT_TRUE(wait_status(connected(c.runner_id))) << status_text(status());

    auto info = peer.next_message();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["type"], "info");
    EXPECT_EQ((*info)["payload"]["os"], "linux/x86_64");
    EXPECT_EQ((*info)["payload"]["work_dir"], work_.path());
    EXPECT_FALSE((*info)["payload"].contains("pty_sessions"));
    EXPECT_EQ((*info)["payload"]["computer_status"]["platform"], "linux");
    auto ping = peer.next_message("", 2s);
    ASSERT_TRUE(ping) << "no ping within 2 s";
    EXPECT_EQ(*ping, Json({{"type", "ping"}}));

    // A stop ends the session with a close frame that has no code.
    stop_->send(true);
    auto closed = peer.wait_for([](const Json& e) { return e["event"] == "closed"; });
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1005);
    ASSERT_TRUE(finished(5s));
    EXPECT_EQ(status(), connected(c.runner_id));
    client_.reset();
  }
}

TEST_F(ClientSession, EveryFirstFrameFailureIsAConnectError) {
  struct Case {
    const char* name;
    Json first;  // peer command run on connection
    std::string message;
    bool prefix_only = false;
  } cases[] = {
      {"protocol ping", {{"op", "ping"}}, "unexpected message type"},
      {"binary", {{"op", "binary"}}, "unexpected message type"},
      {"close 4002", {{"op", "close"}, {"code", 4002}}, "unexpected message type"},
      {"close without code", {{"op", "close"}}, "unexpected message type"},
      {"not JSON", {{"op", "send"}, {"text", "hello there"}}, "invalid json: ", true},
      {"hello", greeting_command({{"type", "hello"}}), "unexpected first message: \"hello\""},
      {"array", greeting_command({1, 2}), "unexpected first message: \"unknown\""},
      {"no type", greeting_command({{"runner_id", "x"}}), "unexpected first message: \"unknown\""},
      {"numeric type", greeting_command({{"type", 5}}), "unexpected first message: 5"},
      {"dropped", {{"op", "drop"}}, "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({.greeting = c.first});
    start(peer.url());
    const std::string want = "connection error: " + c.message;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      const auto s = status();
      if (std::holds_alternative<RunnerStatus::Error>(s.state)) break;
      std::this_thread::sleep_for(5ms);
    }
    const auto s = status();
    ASSERT_TRUE(std::holds_alternative<RunnerStatus::Error>(s.state)) << status_text(s);
    const auto& got = std::get<RunnerStatus::Error>(s.state).message;
    if (c.prefix_only) {
      EXPECT_TRUE(got.starts_with(want)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
    // The stop during the back-off ends the loop at once; the status stays.
    stop_->send(true);
    ASSERT_TRUE(finished(2s));
    EXPECT_EQ(status(), s);
    client_.reset();
  }
}

TEST_F(ClientSession, RequestsRunConcurrentlyAndAnswerWithTheirIds) {
  Peer peer;
  work_.write("small.txt", "hello");
  start(peer.url());
  ASSERT_TRUE(peer.next_message("info"));
  peer.send({{"id", "slow"}, {"type", "exec"}, {"payload", {{"command", "sleep 1; echo slow"}}}});
  peer.send({{"id", "fast"}, {"type", "read_file"}, {"payload", {{"path", "small.txt"}}}});
  auto first = peer.next_message("", 5s);
  while (first && (*first)["type"] == "ping") first = peer.next_message("", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json({{"id", "fast"},
                          {"payload", {{"content", "hello"}}},
                          {"success", true},
                          {"type", "read_file_result"}}));
  auto slow = peer.next_message("exec_result", 5s);
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["id"], "slow");
  EXPECT_EQ((*slow)["payload"]["stdout"], "slow\n");

  // No id answers with an empty one; an unknown type is still answered.
  EXPECT_EQ(ask(peer, {{"type", "list_files"}, {"payload", {{"path", "."}}}})["id"], "");
  auto unknown = ask(peer, {{"id", "u"}, {"type", "Exec"}});
  EXPECT_EQ(unknown, Json({{"id", "u"},
                           {"payload", {{"error", "unknown request type: Exec"}}},
                           {"success", false},
                           {"type", "Exec_result"}}));
}

TEST_F(ClientSession, PingIsAnsweredAndBadFramesAreDropped) {
  Peer peer;
  start(peer.url());
  ASSERT_TRUE(peer.next_message("info"));
  peer.send({{"id", "p1"}, {"type", "ping"}});
  auto pong = peer.next_message("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, Json({{"type", "pong"}}));
  // Not JSON, no type, a binary frame, a pong and a protocol ping: nothing
  // is answered and the session goes on.
  peer.command({{"op", "send"}, {"text", "{not json"}});
  peer.send({{"id", "x"}});
  peer.command({{"op", "binary"}});
  peer.send({{"type", "pong"}});
  peer.command({{"op", "ping"}});
  auto after = ask(peer, {{"id", "after"}, {"type", "computer_status"}});
  EXPECT_EQ(after["id"], "after");
  EXPECT_EQ(after["success"], true);
  for (const auto& e : peer.history()) {
    if (e["event"] != "message") continue;
    const auto m = Json::parse(e["text"].get<std::string>());
    EXPECT_TRUE(m["type"] == "info" || m["type"] == "ping" || m["type"] == "pong" ||
                m["type"] == "computer_status_result")
        << m.dump();
  }
  EXPECT_TRUE(std::holds_alternative<RunnerStatus::Connected>(status().state));
}

TEST_F(ClientSession, CloseCodesDecideTheEnd) {
  struct Case {
    const char* name;
    Json close;
    RunnerStatus want;
  } cases[] = {
      {"4002 replaced", {{"op", "close"}, {"code", 4002}}, {RunnerStatus::Replaced{}}},
      {"1000 clean", {{"op", "close"}, {"code", 1000}}, connected("r1")},
      {"1001 clean", {{"op", "close"}, {"code", 1001}}, connected("r1")},
      {"no code clean", {{"op", "close"}}, connected("r1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    start(peer.url());
    ASSERT_TRUE(peer.next_message("info"));
    peer.command(c.close);
    ASSERT_TRUE(finished(5s));
    EXPECT_EQ(status(), c.want) << status_text(status());
    // The runner's answering close frame carries no code.
    auto closed = peer.wait_for([](const Json& e) { return e["event"] == "closed"; }, 5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1005);
    // No second attempt.
    EXPECT_FALSE(peer.wait_for(
        [](const Json& e) { return e["event"] == "connected" && e.value("conn", 0) == 2; },
        1500ms));
    client_.reset();
  }
}

// A peer that never ends TCP after the closing handshake: the runner drops
// the connection itself after the close time-out and ends as the close says.
TEST_F(ClientSession, TheClosingHandshakeIsBounded) {
  struct Case {
    const char* name;
    Json close;  // nullopt: a stop request instead
    RunnerStatus want;
  } cases[] = {
      {"server closes 1000", {{"op", "close"}, {"code", 1000}}, connected("r1")},
      {"server closes 4002", {{"op", "close"}, {"code", 4002}}, {RunnerStatus::Replaced{}}},
      {"stop request", nullptr, connected("r1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    start(peer.url());
    ASSERT_TRUE(peer.next_message("info"));
    peer.command({{"op", "hold_tcp"}});
    ASSERT_TRUE(peer.wait_for([](const Json& e) { return e.value("op", "") == "hold_tcp"; }));
    if (c.close.is_null()) {
      stop_->send(true);
    } else {
      peer.command(c.close);
    }
    // The close time-out is 3 s.
    ASSERT_TRUE(finished(8s));
    EXPECT_EQ(status(), c.want) << status_text(status());
    client_.reset();
  }
}

// A frame with a reserved opcode fails the connection: the runner's close
// frame, then its handshake bounded like any other, then a reconnect.
TEST_F(ClientSession, AFailedConnectionIsDroppedAndRetried) {
  Peer peer;
  start(peer.url());
  ASSERT_TRUE(peer.next_message("info"));
  peer.command({{"op", "hold_tcp"}});
  peer.command({{"op", "raw"}, {"hex", "8f00"}});
  auto again = peer.wait_for(
      [](const Json& e) { return e["event"] == "connected" && e.value("conn", 0) == 2; }, 10s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(peer.next_message("info"));
}

TEST_F(ClientSession, ADroppedSessionReconnectsAfterAboutOneSecond) {
  Peer peer;
  start(peer.url());
  ASSERT_TRUE(peer.next_message("info"));
  const auto dropped_at = std::chrono::steady_clock::now();
  peer.command({{"op", "drop"}});
  // The kernel reports the peer's abort as a FIN or, when our last frame is
  // still unread there, as a reset: both are the drop.
  ASSERT_TRUE(wait_status_of(
      {error("read error: connection closed"), error("read error: Connection reset by peer")}, 5s))
      << status_text(status());
  auto again = peer.wait_for(
      [](const Json& e) { return e["event"] == "connected" && e.value("conn", 0) == 2; }, 5s);
  ASSERT_TRUE(again);
  const auto waited = std::chrono::steady_clock::now() - dropped_at;
  EXPECT_GE(waited, 1s);
  EXPECT_LE(waited, 1600ms);
  auto info = peer.next_message("info");
  ASSERT_TRUE(info);
  ASSERT_TRUE(wait_status(connected("r1")));
}

TEST_F(ClientSession, TerminalOutputAndExitAreForwarded) {
  Peer peer;
  start(peer.url());
  ASSERT_TRUE(peer.next_message("info"));
  auto created = ask(peer, {{"id", "c"},
                            {"type", "pty_create"},
                            {"payload",
                             {{"session_id", "t1"},
                              {"command", "/bin/sh"},
                              {"args", {"-c", "echo forwarded-text; exit 3"}}}}});
  EXPECT_EQ(created["success"], true) << created.dump();
  std::string output;
  for (;;) {
    auto m = peer.wait_for(
        [](const Json& e) {
          if (e["event"] != "message") return false;
          auto t = Json::parse(e["text"].get<std::string>())["type"];
          return t == "pty_output" || t == "pty_exit";
        },
        10s);
    ASSERT_TRUE(m);
    auto msg = Json::parse((*m)["text"].get<std::string>());
    if (msg["type"] == "pty_exit") {
      EXPECT_EQ(msg["payload"], Json({{"exit_code", 1}, {"session_id", "t1"}}));
      break;
    }
    EXPECT_EQ(msg["payload"]["session_id"], "t1");
    output += morva_runner::util::base64_decode(msg["payload"]["data"].get<std::string>()).value();
  }
  EXPECT_NE(output.find("forwarded-text"), std::string::npos) << output;
}

TEST_F(ClientSession, QueuedMessagesWaitForTheNextSession) {
  Peer peer({.no_greeting = true});
  start(peer.url());
  auto out = client_->outbound_sender();
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(out.try_send(Json{{"type", "computer_status_update"}, {"payload", i}}),
              runtime::TrySend::sent);
  EXPECT_EQ(out.try_send(Json{{"type", "computer_status_update"}}), runtime::TrySend::full);
  ASSERT_TRUE(peer.wait_for([](const Json& e) { return e["event"] == "connected"; }));
  peer.send({{"type", "connected"}, {"runner_id", "late"}});
  ASSERT_TRUE(peer.next_message("info"));
  for (int i = 0; i < 16; ++i) {
    auto m = peer.next_message("computer_status_update");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["payload"], i);
  }
}

TEST_F(ClientSession, AStopWhileWaitingForTheGreetingEndsAtOnce) {
  Peer peer({.no_greeting = true});
  start(peer.url());
  ASSERT_TRUE(peer.wait_for([](const Json& e) { return e["event"] == "connected"; }));
  const auto asked = std::chrono::steady_clock::now();
  stop_->send(true);
  ASSERT_TRUE(finished(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(status(), RunnerStatus{RunnerStatus::Connecting{}});
  client_.reset();
}

TEST_F(ClientSession, AGreetingThatNeverComesTimesOut) {
  Peer peer({.no_greeting = true});
  start(peer.url());
  client_->set_timeouts({.greeting = 300ms});
  ASSERT_TRUE(wait_status(error("connection error: read error: timed out"), 5s))
      << status_text(status());
}

TEST_F(ClientSession, AnUnreachableServerIsRetried) {
  int port;
  {
    Peer gone;
    port = gone.port();
    gone.command({{"op", "quit"}});
    gone.process().wait(5s);
  }
  start("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(wait_status(error("connection error: dial failed: Connection refused"), 5s))
      << status_text(status());
  // Attempts at about 0, 1 and 3 s: two delays handed out by 2.5 s.
  std::this_thread::sleep_for(2500ms);
  stop_->send(true);
  ASSERT_TRUE(finished(2s));
  EXPECT_EQ(client_->reconnector().attempt(), 2u);
  EXPECT_EQ(status(), error("connection error: dial failed: Connection refused"));
}

TEST_F(ClientSession, BadUrlsFailBeforeDialling) {
  struct Case {
    const char* url;
    std::string message;
  } cases[] = {
      {"not a url", "connection error: invalid URL: relative URL without a base"},
      {"http://127.0.0.1:1/", "connection error: dial failed: URL scheme not supported"},
      {"ws://", "connection error: invalid URL: empty host"},
      {"ws://127.0.0.1:99999/", "connection error: invalid URL: invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    start(c.url);
    ASSERT_TRUE(wait_status(error(c.message), 5s)) << status_text(status());
    stop_->send(true);
    ASSERT_TRUE(finished(2s));
    client_.reset();
  }
}

class ClientTls : public ClientSession {
 protected:
  TempDir certs_dir_;
  TestCertificates certs_{certs_dir_};
};

TEST_F(ClientTls, TrustedThroughSslCertFile) {
  Peer peer({.tls = true, .cert = certs_.cert, .key = certs_.key});
  ::setenv("SSL_CERT_FILE", certs_.ca.c_str(), 1);
  start(peer.url());
  ASSERT_TRUE(wait_status(connected("r1"))) << status_text(status());
  EXPECT_TRUE(peer.next_message("info"));
  auto answer = ask(peer, {{"id", "1"}, {"type", "computer_status"}});
  EXPECT_EQ(answer["success"], true);
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(ClientTls, RefusedWithoutTheCa) {
  Peer peer({.tls = true, .cert = certs_.cert, .key = certs_.key});
  ::setenv("SSL_CERT_FILE", (certs_dir_.path() + "/no-such-file.pem").c_str(), 1);
  start(peer.url());
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!std::holds_alternative<RunnerStatus::Error>(status().state) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  const auto s = status();
  ASSERT_TRUE(std::holds_alternative<RunnerStatus::Error>(s.state)) << status_text(s);
  EXPECT_TRUE(std::get<RunnerStatus::Error>(s.state).message.starts_with(
      "connection error: dial failed: certificate verify failed"))
      << status_text(s);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
