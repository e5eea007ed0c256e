/*
 * Checks Config::load, parse_config_file and lexically_absolute. Each loading test runs with a
 * temporary HOME, a private current directory and the MORVA_RUNNER_* variables unset, and writes
 * its file to home/.morva/config.yaml. Values come from the file, then the environment, then the
 * arguments, and each non-empty later source replaces the earlier one. keep_awake is the
 * exception: it is true if any source turns it on. A file that breaks the schema or the YAML rules
 * tested here is ignored as a whole, never partly applied.
 */
#include "morva_runner/config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using morva_runner::config::Config;
using morva_runner::config::lexically_absolute;
using morva_runner::config::parse_config_file;

namespace {

// HOME is listed with the others so that the config file is looked up under the temporary tree.
const char* const kVars[] = {"HOME", "MORVA_RUNNER_TOKEN", "MORVA_RUNNER_URL",
                             "MORVA_RUNNER_WORK_DIR", "MORVA_RUNNER_KEEP_AWAKE"};

// A private HOME and current directory, no MORVA_RUNNER_* variables; all
// restored afterwards so the cases can share one process.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/morva-config-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, hence the writable array. canonical resolves any
    // symbolic link in the temporary path, so that expected work directories compare equal to the
    // resolved ones the loader returns.
    root_ = fs::canonical(::mkdtemp(tmpl));
    fs::create_directories(root_ / "home/.morva");
    fs::create_directories(root_ / "cwd");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    // The old directory is restored before the tree is removed, because one test leaves the
    // process standing in a deleted directory.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void write_file(const std::string& text) {
    // Each call truncates the file. Binary mode writes the bytes unchanged, including the NULs and
    // invalid UTF-8 of the hostile cases.
    std::ofstream(root_ / "home/.morva/config.yaml", std::ios::binary) << text;
  }
  // The defaults supply the required token and URL. On failure the error is recorded and a default
  // Config is returned, so the caller's checks still run.
  static Config load_ok(std::optional<std::string> token = "t",
                        std::optional<std::string> url = "u",
                        std::optional<std::string> dir = std::nullopt, bool keep = false) {
    auto c = Config::load(std::move(token), std::move(url), std::move(dir), keep);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c.value_or(Config{});
  }

  fs::path root_, old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigLoad, LaterSourcesReplaceEarlierOnesOnlyWhenNotEmpty) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> env_token;
    std::optional<std::string> arg_token;
    // An empty string from the environment or an argument counts as absent. Environment values are
    // kept untrimmed, a numeric YAML value is read as text, and an environment value that is not
    // valid UTF-8 is ignored.
    std::string want;
  } cases[] = {
      {"file only", "token: from-file\n", std::nullopt, std::nullopt, "from-file"},
      {"empty env keeps file", "token: from-file\n", "", std::nullopt, "from-file"},
      {"env beats file", "token: from-file\n", "from-env", std::nullopt, "from-env"},
      {"argument beats both", "token: from-file\n", "from-env", "from-arg", "from-arg"},
      {"empty argument keeps file", "token: from-file\n", std::nullopt, "", "from-file"},
      {"env spaces kept", "", "  spaced  ", std::nullopt, "  spaced  "},
      {"number read as text", "token: 12345\n", std::nullopt, std::nullopt, "12345"},
      {"invalid UTF-8 env ignored", "token: from-file\n", "bad\xff", std::nullopt, "from-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file);
    if (c.env_token)
      ::setenv("MORVA_RUNNER_TOKEN", c.env_token->c_str(), 1);
    else
      ::unsetenv("MORVA_RUNNER_TOKEN");
    // A URL is always given, so only the token decides success.
    auto got = Config::load(c.arg_token, "ws://x", std::nullopt, false);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->token, c.want);
  }
}

TEST_F(ConfigLoad, UrlAndWorkDirFollowTheSameOrder) {
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");
  write_file("url: ws://file\nwork_dir: " + (root_ / "a").string() + "\n");
  EXPECT_EQ(load_ok("t", std::nullopt).url, "ws://file");
  EXPECT_EQ(load_ok("t", std::nullopt).work_dir, (root_ / "a").string());
  ::setenv("MORVA_RUNNER_URL", "ws://env", 1);
  ::setenv("MORVA_RUNNER_WORK_DIR", (root_ / "b").c_str(), 1);
  EXPECT_EQ(load_ok("t", std::nullopt).url, "ws://env");
  EXPECT_EQ(load_ok("t", std::nullopt).work_dir, (root_ / "b").string());
  // Passing directory a here shows the argument replacing the environment's b.
  EXPECT_EQ(load_ok("t", "ws://arg", (root_ / "a").string()).url, "ws://arg");
  EXPECT_EQ(load_ok("t", "ws://arg", (root_ / "a").string()).work_dir, (root_ / "a").string());
}

TEST_F(ConfigLoad, KeepAwakeIsOnlyEverSwitchedOn) {
  // From the environment, only the exact strings true and 1 switch it on; TRUE, 0 and yes do
  // nothing. A false in any source never turns off a true from another.
  struct Case {
    const char* file;
    std::optional<std::string> env;
    bool arg;
    bool want;
  } cases[] = {
      {"", std::nullopt, false, false},
      {"keep_awake: true\n", "false", false, true},
      {"", "true", false, true},
      {"", "1", false, true},
      {"", "TRUE", false, false},
      {"", "0", false, false},
      {"", "yes", false, false},
      {"", std::nullopt, true, true},
      {"keep_awake: false\n", "1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + "|" + c.env.value_or("<unset>") + "|" +
                 std::to_string(c.arg));
    write_file(c.file);
    if (c.env)
      ::setenv("MORVA_RUNNER_KEEP_AWAKE", c.env->c_str(), 1);
    else
      ::unsetenv("MORVA_RUNNER_KEEP_AWAKE");
    EXPECT_EQ(load_ok("t", "u", std::nullopt, c.arg).keep_awake, c.want);
  }
}

TEST_F(ConfigLoad, AFileThatDoesNotFitIsIgnoredWhole) {
  // Each file also sets the token, so "ignored" shows as the argument-free
  // load failing for want of one.
  struct Case {
    const char* name;
    std::string text;
    // keep_awake must be a YAML boolean: True and !!bool pass, but a number, a quoted or !!str
    // string, or null rejects the file. Repeated keys reject the file even inside values no field
    // reads, while other extra keys are allowed.
    bool loads;
  } cases[] = {
      {"plain", "token: f\nurl: ws://f\n", true},
      {"extra key of any kind", "token: f\nurl: ws://f\nother: [1, {a: b}]\n", true},
      {"repeated url", "token: f\nurl: ws://a\nurl: ws://b\n", false},
      {"repeated key inside an ignored value", "token: f\nurl: ws://f\nx: {a: 1, a: 2}\n", false},
      {"keep_awake a number", "token: f\nurl: ws://f\nkeep_awake: 1\n", false},
      {"keep_awake quoted", "token: f\nurl: ws://f\nkeep_awake: \"true\"\n", false},
      {"keep_awake True", "token: f\nurl: ws://f\nkeep_awake: True\n", true},
      {"token a mapping", "token: {a: b}\nurl: ws://f\n", false},
      {"token a list", "token: [a]\nurl: ws://f\n", false},
      {"top level a list", "- token\n- url\n", false},
      {"top level a scalar", "hello\n", false},
      {"not YAML", "token: f\nurl: [unclosed\n", false},
      {"unclosed quote runs over lines", "token: f\nurl: ws://f\nwork_dir: \"/x\ntoken: [\n",
       false},
      {"mapping inside a plain scalar", "token: f\n url: ws://f\n", false},
      {"tab as indentation", "token: f\nurl: ws://f\nx:\n\t- a\n", false},
      {"undefined alias", "token: f\nurl: *nope\n", false},
      {"repeated key in a flow mapping", "{token: f, url: ws://a, url: ws://b}", false},
      {"alias as a value", "token: &t f\nurl: *t\n", true},
      {"keep_awake tagged as text", "token: f\nurl: ws://f\nkeep_awake: !!str true\n", false},
      {"keep_awake tagged as boolean", "token: f\nurl: ws://f\nkeep_awake: !!bool true\n", true},
      {"keep_awake null", "token: f\nurl: ws://f\nkeep_awake:\n", false},
      {"not UTF-8", "token: f\xff\nurl: ws://f\n", false},
      {"two documents", "token: f\nurl: ws://f\n---\ntoken: g\n", false},
      {"keys are case-sensitive", "Token: f\nURL: ws://f\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    // Silently: the parser prints nothing of its own.
    ::testing::internal::CaptureStderr();
    auto got = Config::load(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got.has_value(), c.loads) << (got ? got->token : got.error());
    if (c.loads) {
      EXPECT_EQ(got->token, "f");
    }
    // The parse itself agrees, with no help from the environment.
    EXPECT_EQ(parse_config_file(c.text).has_value() && !parse_config_file(c.text)->token.empty(),
              c.loads);
  }
}

// Files no person writes, each of which once crashed the reader, leaked
// or read memory it never set. Each sets the token, so a file that is
// wrongly accepted shows.
TEST_F(ConfigLoad, HostileFilesAreIgnoredOrReadWithoutHarm) {
  using namespace std::string_literals;
  // Builds depth opening brackets followed by depth closing ones, a flow sequence nested depth
  // levels deep.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // l0 holds ten scalars, and each level from l1 to l29 refers six times to the one before, with
  // {1} the new level and {0} the previous one. Expanding l29 fully would mean 10 × 6^29 scalars,
  // yet the case expects the file to load with token f.
  std::string laughs = "token: f\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i)
    laughs += fmt::format("l{1}: &l{1} [*l{0}, *l{0}, *l{0}, *l{0}, *l{0}, *l{0}]\n", i - 1, i);
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> token;  // nothing: the file is ignored
  } cases[] = {
      {"explicit key, tab, colon", "\x3f\x20\x6e\x3a\x09\x3a"s, std::nullopt},
      {"NUL after a block indicator", "token: |\0abcdef"s, std::nullopt},
      {"NUL inside a plain scalar", "token: a\0b"s, std::nullopt},
      {"NUL in a comment", "token: f # \0\n"s, std::nullopt},
      {"C0 control", "token: f\x01\n", std::nullopt},
      {"DEL", "token: f\x7f\n", std::nullopt},
      {"C1 control", "token: f\xC2\x80\n", std::nullopt},
      {"U+FFFE", "token: f\xEF\xBF\xBE\n", std::nullopt},
      {"U+FFFF", "token: f\xEF\xBF\xBF\n", std::nullopt},
      {"UTF-16 byte order mark", "\xFF\xFEt\0o\0k\0e\0n\0:\0 \0f\0"s, std::nullopt},
      {"UTF-8 byte order mark", "\xEF\xBB\xBFtoken: f\n", "f"},
      {"escaped quotes", "token: 'a''''''''''''''b'\n", "a'''''''b"},
      {"nested value", "token: f\nx: " + nested(500) + "\n", "f"},
      {"too deeply nested value", "token: f\nx: " + nested(100000) + "\n", std::nullopt},
      {"deeply nested and unclosed", "token: f\nx: " + std::string(100000, '{'), std::nullopt},
      {"aliases of aliases", laughs, "f"},
      {"repeated key by alias", "&k token: f\n*k : g\n", std::nullopt},
      {"repeated complex key", "token: f\n? [a, {b: c}]\n: 1\n? [a, {b: c}]\n: 2\n", std::nullopt},
      {"repeated complex key by alias", "token: f\nx: &k [a]\n? *k\n: 1\n? *k\n: 2\n",
       std::nullopt},
      {"distinct complex keys", "token: f\n? [a, {b: c}]\n: 1\n? [a, {b: d}]\n: 2\n", "f"},
      {"recursive alias", "token: f\nx: &a [*a]\n", std::nullopt},
      {"alias of a mapping as the token", "x: &m {a: b}\ntoken: *m\n", std::nullopt},
  };
  // Nesting 500 deep is accepted, but 100000 deep is refused whether it is closed or not. A UTF-8
  // byte order mark is skipped, while UTF-16 input is refused. Repeated keys are caught even when
  // spelled through aliases or as equal complex keys, and a self-referencing alias refuses the
  // file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths must agree: the direct parse, and a full load with only the URL supplied, where
    // an ignored file leaves no token and loading fails.
    auto got = parse_config_file(c.text);
    EXPECT_EQ(got.has_value(), c.token.has_value());
    if (got && c.token) {
      EXPECT_EQ(got->token, *c.token);
    }
    write_file(c.text);
    auto loaded = Config::load(std::nullopt, "u", std::nullopt, false);
    EXPECT_EQ(loaded.has_value(), c.token.has_value()) << (loaded ? loaded->token : loaded.error());
  }
}

TEST_F(ConfigLoad, EmptyOrMissingFileGivesNoValues) {
  // '~' is a null document and, like an empty or comment-only file, yields no values.
  for (const char* text : {"", "# only a comment\n", "~\n"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_config_file(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->token, "");
    EXPECT_EQ(parsed->url, "");
    EXPECT_FALSE(parsed->keep_awake);
  }
  // Without the file, the values come only from the arguments.
  fs::remove(root_ / "home/.morva/config.yaml");
  EXPECT_EQ(load_ok().token, "t");
  // A directory where the file should be is unreadable, so ignored too.
  fs::create_directories(root_ / "home/.morva/config.yaml");
  EXPECT_EQ(load_ok().token, "t");
}

TEST_F(ConfigLoad, MissingTokenIsReportedBeforeMissingUrl) {
  // With neither token nor URL, the token error is the one reported.
  auto none = Config::load(std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "runner token is required (--token, MORVA_RUNNER_TOKEN, or config file)");
  // An empty URL argument counts as absent, the same as a missing one.
  auto no_url = Config::load("t", "", std::nullopt, false);
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error(), "server URL is required (--url, MORVA_RUNNER_URL, or config file)");
}

TEST_F(ConfigLoad, WorkDirBecomesAbsolute) {
  fs::create_directories(root_ / "real/sub");
  fs::create_directory_symlink(root_ / "real", root_ / "cwd/link");
  fs::create_directories(root_ / "cwd/rel");
  struct Case {
    const char* name;
    std::optional<std::string> arg;
    // An existing path is resolved through symbolic links and loses a trailing ./ segment. A
    // missing path is made absolute lexically, dropping . and doubled slashes but keeping .., and
    // an empty argument means the current directory.
    std::string want;
  } cases[] = {
      {"none: the current directory", std::nullopt, (root_ / "cwd").string()},
      {"empty: the current directory", "", (root_ / "cwd").string()},
      {"relative existing", "rel/./", (root_ / "cwd/rel").string()},
      {"symbolic link resolved", "link/sub", (root_ / "real/sub").string()},
      {"missing, dots and slashes", "nope//./x/../y", (root_ / "cwd/nope/x/../y").string()},
      {"missing absolute", "/no/such//dir/.", "/no/such/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_ok("t", "u", c.arg).work_dir, c.want);
  }
}

// Once the directory the process stands in is removed, neither an absent nor a relative work
// directory can be resolved. Each error carries the system message and error number 2.
TEST_F(ConfigLoad, CurrentDirectoryThatIsGoneIsReported) {
  fs::create_directories(root_ / "doomed");
  fs::current_path(root_ / "doomed");
  fs::remove(root_ / "doomed");
  auto got = Config::load("t", "u", std::nullopt, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "failed to get current directory: No such file or directory (os error 2)");
  // A relative path also needs the current directory, but it fails under its own message.
  auto rel = Config::load("t", "u", "some/where", false);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error(), "invalid work directory: No such file or directory (os error 2)");
  // An absolute directory needs no current directory.
  EXPECT_EQ(load_ok("t", "u", "/tmp").work_dir, fs::canonical("/tmp").string());
}

TEST(LexicallyAbsolute, DropsDotsAndRepeatedSeparatorsKeepsParents) {
  struct Case {
    // Joins a relative path onto the given directory without touching the file system. Dot
    // segments and doubled or trailing separators are dropped, .. is kept as text, and an absolute
    // path ignores the directory.
    const char *path, *cwd, *want;
  } cases[] = {
      {"a/b", "/w", "/w/a/b"},  {"./a//b/", "/w", "/w/a/b"}, {"../a", "/w", "/w/../a"},
      {"/x/./y", "/w", "/x/y"}, {".", "/w", "/w"},           {"/", "/w", "/"},
      {"a", "/", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lexically_absolute(c.path, c.cwd), c.want);
  }
}

}  // namespace
