#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_platform.hpp"
#include "morva_runner/client/handle_request.hpp"
#include "morva_runner/executor/computer.hpp"
#include "morva_runner/protocol/json.hpp"
#include "morva_runner/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using morva_runner::client::answer_text;
using morva_runner::client::begin_request;
using morva_runner::client::handle_request;
using morva_runner::client::Services;
using morva_runner::protocol::Json;
using morva_runner::protocol::Request;
namespace runtime = morva_runner::runtime;
namespace fake = morva_runner::platform::fake;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    char tmpl[] = "/tmp/morva-dispatch-XXXXXX";
    dir_ = fs::canonical(::mkdtemp(tmpl));
    platform_ = std::make_shared<fake::FakePlatform>();
    platform_->state().displays.push_back({});
    services_ = {std::make_shared<morva_runner::executor::Executor>(dir_),
                 morva_runner::executor::pty::PtyManager::make(dir_.string()), platform_};
  }
  ~Dispatch() override { fs::remove_all(dir_); }

  // The response as the wire shows it.
  Json ask(const std::string& type, Json payload = nullptr, const std::string& id = "id-1") {
    const Request r{id, type, std::move(payload)};
    return morva_runner::protocol::to_json(rt_.block_on(handle_request(services_, r)));
  }
  static Json failure(const std::string& id, const std::string& type, const std::string& error) {
    return {{"id", id}, {"payload", {{"error", error}}}, {"success", false}, {"type", type}};
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  runtime::Runtime rt_{2};
  fs::path dir_;
  std::shared_ptr<fake::FakePlatform> platform_;
  Services services_;
};

TEST_F(Dispatch, UnknownTypesAreMatchedExactly) {
  for (const std::string type : {"Exec", "exec ", "", "READ_FILE", "ping", "list_file"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ask(type, {{"command", "touch should-not-exist"}}),
              failure("id-1", type + "_result", "unknown request type: " + type));
  }
  EXPECT_FALSE(fs::exists(dir_ / "should-not-exist"));
}

TEST_F(Dispatch, PayloadsThatDoNotReadAreRefusedBeforeTheOperation) {
  struct Case {
    std::string type;
    Json payload;
    std::string error;
  } cases[] = {
      {"exec", {{"cwd", "."}}, "missing field `command`"},
      {"list_files", nullptr, "invalid type: null, expected struct ListFilesPayload"},
      {"read_file", 5, "invalid type: integer `5`, expected struct FilePayload"},
      {"pty_resize", {{"session_id", "s"}}, "missing field `cols`"},
      {"computer_action", Json::array(),
       "invalid length 0, expected struct ComputerActionPayload with 10 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Json got = ask(c.type, c.payload, "");
    EXPECT_EQ(got["type"], c.type + "_result");
    EXPECT_EQ(got["success"], false);
    EXPECT_EQ(got["id"], "");
    EXPECT_EQ(got["payload"]["error"], c.error);
  }
}

TEST_F(Dispatch, ExecAlwaysSucceedsOnceItsPayloadReads) {
  auto three = ask("exec", {{"command", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(three["success"], true);
  EXPECT_EQ(three["payload"], Json({{"exit_code", 3}, {"stderr", "err\n"}, {"stdout", "out\n"}}));
  auto timed_out = ask("exec", {"sleep 5", nullptr, 1});
  EXPECT_EQ(timed_out["success"], true);
  EXPECT_EQ(timed_out["payload"]["exit_code"], -1);
}

TEST_F(Dispatch, FileRequestsAnswerWithTheirOwnKeys) {
  write("a.txt", "alpha\nneedle here\n");
  fs::create_directory(dir_ / "sub");
  write("sub/b.md", "needle too\n");
  EXPECT_EQ(ask("read_file", {{"path", "a.txt"}})["payload"],
            Json({{"content", "alpha\nneedle here\n"}}));
  EXPECT_EQ(ask("read_file_bytes", {{"path", "a.txt"}})["payload"],
            Json({{"data", "YWxwaGEKbmVlZGxlIGhlcmUK"}}));

  // Absent content or data writes an empty file.
  for (const std::string type : {"write_file", "write_file_bytes"}) {
    SCOPED_TRACE(type);
    const Json r = ask(type, {{"path", type + ".out"}});
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["payload"], Json::object());
    EXPECT_EQ(fs::file_size(dir_ / (type + ".out")), 0u);
  }
  EXPECT_EQ(ask("write_file_bytes", {{"path", "bin"}, {"data", "AAE="}})["success"], true);
  EXPECT_EQ(fs::file_size(dir_ / "bin"), 2u);

  auto listed = ask("list_files", {{"path", "."}});
  EXPECT_EQ(listed["success"], true);
  ASSERT_EQ(listed["payload"].size(), 1u);
  EXPECT_GE(listed["payload"]["files"].size(), 3u);

  auto found = ask("find_files", {{"root", "."}, {"pattern", "*.md"}});
  EXPECT_EQ(found["payload"].size(), 1u);
  ASSERT_EQ(found["payload"]["files"].size(), 1u);

  auto matches = ask("search_in_files", {{"root", "."}, {"pattern", "needle"}});
  ASSERT_EQ(matches["payload"].size(), 1u);
  EXPECT_EQ(matches["payload"]["matches"].size(), 2u) << matches.dump();
}

TEST_F(Dispatch, OperationErrorsPassUnchanged) {
  const auto direct = services_.executor->list_files("missing");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(ask("list_files", {{"path", "missing"}}),
            failure("id-1", "list_files_result", direct.error()));
  const auto outside = services_.executor->read_file("../../etc/passwd");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(ask("read_file", {{"path", "../../etc/passwd"}})["payload"]["error"], outside.error());
  EXPECT_EQ(ask("pty_close", {{"session_id", "nope"}}),
            failure("id-1", "pty_close_result", "session nope not found"));
}

TEST_F(Dispatch, TerminalRequestsAnswerEmptyObjects) {
  const Json ok = {{"id", "t"}, {"payload", Json::object()}, {"success", true}};
  auto with_type = [&](const std::string& type) {
    Json j = ok;
    j["type"] = type + "_result";
    return j;
  };
  EXPECT_EQ(ask("pty_create", {{"session_id", "s1"}, {"command", "/bin/cat"}}, "t"),
            with_type("pty_create"));
  EXPECT_EQ(ask("pty_input", {{"session_id", "s1"}, {"data", "aGkK"}}, "t"),
            with_type("pty_input"));
  EXPECT_EQ(ask("pty_resize", {"s1", 100, 40}, "t"), with_type("pty_resize"));
  EXPECT_EQ(ask("pty_close", {{"session_id", "s1"}}, "t"), with_type("pty_close"));
}

TEST_F(Dispatch, ComputerStatusIgnoresItsPayload) {
  for (const Json& payload : {Json(nullptr), Json(5), Json::array({1}), Json({{"x", 1}})}) {
    SCOPED_TRACE(payload.dump());
    auto r = ask("computer_status", payload);
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["payload"]["platform"], "linux");
    EXPECT_TRUE(r["payload"].contains("reason"));
  }
}

TEST_F(Dispatch, ComputerActionIsGatedByTheProbe) {
  {
    auto l = platform_->lock();
    platform_->state().screen_capture_granted = false;
  }
  auto denied = ask("computer_action", {{"action", "screenshot"}});
  EXPECT_EQ(denied["success"], false);
  const auto reason = morva_runner::executor::computer::computer_use_status(*platform_).reason;
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(denied["payload"]["error"], *reason);
  EXPECT_TRUE(platform_->state().captured.empty());
  // An unreadable payload is reported as such even here.
  EXPECT_EQ(ask("computer_action", {{"action", 5}})["payload"]["error"],
            "invalid type: integer `5`, expected a string");
}

// What runs on the connection's thread: bounded work is answered there,
// anything that may block or take long is left to the blocking pool, and
// both give the answer the whole request gives.
TEST_F(Dispatch, BoundedRequestsAreAnsweredWhereTheyAreBegun) {
  write("small.txt", "tiny");
  write("large.txt", std::string(70 * 1024, 'x'));
  fs::create_directory(dir_ / "sub");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    std::string type;
    Json payload;
    bool here;
  } cases[] = {
      {"no_such_type", nullptr, true},
      {"read_file", 5, true},  // does not read
      {"search_in_files", Json::array(), true},
      {"read_file", {{"path", "small.txt"}}, true},
      {"read_file_bytes", {{"path", "small.txt"}}, true},
      {"read_file", {{"path", "missing"}}, true},
      {"read_file", {{"path", "sub"}}, true},
      {"list_files", {{"path", "sub"}}, true},
      {"write_file", {{"path", "w/new.txt"}, {"content", "c"}}, true},
      {"write_file_bytes", {{"path", "w/new.bin"}, {"data", "AAE="}}, true},
      {"read_file", {{"path", "large.txt"}}, false},
      {"read_file", {{"path", "fifo"}}, false},
      {"write_file", {{"path", "w/large.txt"}, {"content", std::string(70 * 1024, 'y')}}, false},
      {"find_files", {{"root", "."}, {"pattern", "*.txt"}}, false},
      {"search_in_files", {{"root", "."}, {"pattern", "tiny"}}, false},
      {"computer_status", nullptr, false},
      {"computer_action", {{"action", "screenshot"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump().substr(0, 60));
    const Request r{"b", c.type, c.payload};
    auto begun = begin_request(services_, r, kCap);
    EXPECT_EQ(begun.answer.has_value(), c.here);
    const auto response = begun.answer ? std::move(*begun.answer) : begun.rest();
    const Json whole = morva_runner::protocol::to_json(rt_.block_on(handle_request(services_, r)));
    Json got = morva_runner::protocol::to_json(response);
    if (c.type == "computer_action") {  // the images differ in nothing that matters here
      EXPECT_EQ(got["success"], whole["success"]);
      continue;
    }
    EXPECT_EQ(got, whole);
  }
  EXPECT_EQ(fs::file_size(dir_ / "w/new.bin"), 2u);
  EXPECT_EQ(fs::file_size(dir_ / "w/large.txt"), 70u * 1024);
}

// An answer the service could not take as one message becomes an error that
// names the limit, with the request's id and type: still one answer each.
TEST_F(Dispatch, AnswersPastTheMessageLimitBecomeErrors) {
  for (int i = 0; i < 50; ++i)
    write("a-file-with-a-long-name-" + std::to_string(i) + ".txt", "needle in file\n");
  constexpr std::size_t kLimit = 512;
  struct Case {
    std::string type;
    Json payload;
  } cases[] = {
      {"list_files", {{"path", "."}}},
      {"find_files", {{"root", "."}, {"pattern", "*.txt"}}},
      {"search_in_files", {{"root", "."}, {"pattern", "needle"}}},
      {"exec", {{"command", "head -c 5000 /dev/zero | tr '\\0' x"}}},
      {"computer_action", {{"action", "screenshot"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Request r{"big-1", c.type, c.payload};
    const auto response = rt_.block_on(handle_request(services_, r));
    const auto whole = answer_text(response);
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->size(), kLimit);
    EXPECT_EQ(Json::parse(*whole)["success"], true);
    const auto refused = answer_text(response, kLimit);
    ASSERT_TRUE(refused);
    EXPECT_EQ(Json::parse(*refused), failure("big-1", c.type + "_result",
                                             "answer is too large to send (limit 512 bytes)"));
  }
  const auto small = answer_text(rt_.block_on(handle_request(services_, {"s", "Exec", nullptr})));
  ASSERT_TRUE(small);
  EXPECT_EQ(Json::parse(*small), failure("s", "Exec_result", "unknown request type: Exec"));
}

// A listing that would pass the real limit is refused while it is read,
// before its answer is built.
TEST_F(Dispatch, AListingPastTheMessageLimitIsRefused) {
  // 24,000 names of 255 control characters: about 73 MB once escaped.
  fs::create_directory(dir_ / "many");
  std::string name(250, '\x01');
  for (int i = 0; i < 24000; ++i) {
    const std::string n = name + std::to_string(10000 + i);
    std::ofstream(dir_ / "many" / n);
  }
  const Json got = ask("list_files", {{"path", "many"}});
  EXPECT_EQ(got, failure("id-1", "list_files_result",
                         "list directory: answer is too large to send (limit 64 MiB)"));
}

// Answers are written by the session's own writer: byte for byte what the
// JSON library writes, and nothing for what the library refuses.
TEST(AnswerText, WritesWhatTheJsonLibraryWrites) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  const Json values[] = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      {{"content", controls + "\"\\/\x7f" + "é✓😀"}},
      {{"files",
        Json::array({{{"is_dir", false}, {"name", "a\tb"}, {"size", 18446744073709551615ull}}})}},
      {{"n", -42}, {"x", 1.5}, {"y", 1e300}, {"z", 0.1}, {"t", true}},
      Json::array({Json::array(), Json::object(), "", 0}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    const morva_runner::protocol::Response r{"id\n1", "t_result", true, v};
    EXPECT_EQ(answer_text(r), morva_runner::protocol::to_json(r).dump());
  }
  const morva_runner::protocol::Response bad{"i", "t_result", true, {{"content", "a\xff"}}};
  EXPECT_FALSE(answer_text(bad).has_value());
}

}  // namespace
