// The shell's plugin command tables, called as the bridge calls them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

bool open_allowed(std::string_view address);

namespace {

// Searches the five tables in the listed order and returns the first entry whose key matches
// exactly; a key found in none of them gives null, which call turns into an error.
const PluginCommand* find(std::string_view key) {
  for (auto table : {app_commands, event_commands, path_commands, shell_commands, process_commands})
    for (const auto& c : table())
      if (c.key == key) return &c;
  return nullptr;
}

// Runs one command on a handle without a display; the answer arrives inline.
Outcome call(const AppHandle& app, std::string_view key, Json args) {
  const auto* command = find(key);
  // An unknown key fails here, before any Invoke is built or any argument is read.
  if (!command) return std::unexpected("no such command");
  Outcome out = std::unexpected("no answer");
  Invoke invoke{std::string(key), std::move(args), "main",
                Responder([&](Outcome o) { out = std::move(o); })};
  command->run(app, invoke);
  return out;
}

// Each row gives the key, its JSON args and the exact JSON answer. For example, normalize turns
// "/a/./b/../c/" into "/a/c/": it drops the ".", lets ".." cancel "b" and keeps the trailing
// slash. A ".." above the root is dropped, and an empty path becomes ".".
TEST(PathCommandsTest, LexicalOperations) {
  auto app = AppHandle::detached();
  struct Case {
    std::string key;
    Json args;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, "/a/c/"},
      {"plugin:path|normalize", {{"path", "/../x"}}, "/x"},
      {"plugin:path|normalize", {{"path", ""}}, "."},
      {"plugin:path|join", {{"paths", {"a", "b/", "../c"}}}, "a/c"},
      {"plugin:path|join", {{"paths", Json::array()}}, "."},
      {"plugin:path|join", {{"paths", {"/a", "", "b"}}}, "/a/b"},
      {"plugin:path|resolve", {{"paths", {"/x", "y", "/z", "w/.."}}}, "/z"},
      {"plugin:path|dirname", {{"path", "/a/b/"}}, "/a"},
      {"plugin:path|dirname", {{"path", "a"}}, "."},
      {"plugin:path|dirname", {{"path", "/"}}, "/"},
      {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"plugin:path|extname", {{"path", "/a/.profile"}}, ""},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", "txt"}}, "b"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"plugin:path|basename", {{"path", ".txt"}, {"ext", ".txt"}}, ".txt"},
      {"plugin:path|is_absolute", {{"path", "/a"}}, true},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
  };
  for (const auto& c : cases) {
    // Labels every failure with the key and the args, so a failing row can be found in the table.
    SCOPED_TRACE(c.key + " " + c.args.dump());
    auto got = call(app, c.key, c.args);
    // The check stops at the first error, so *got is never read from an unexpected value.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
  // Resolving only relative parts anchors them at the process's working directory, which the test
  // does not fix. So only the leading slash and the "/x" tail are checked.
  auto relative = call(app, "plugin:path|resolve", {{"paths", {"x"}}});
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->get<std::string>().starts_with("/"));
  EXPECT_TRUE(relative->get<std::string>().ends_with("/x"));

  // A missing required key is reported with both the argument and the command named. The next
  // check shows that a number where a string is needed is refused too.
  auto missing = call(app, "plugin:path|join", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `paths` for command `plugin:path|join`: missing required key paths");
  EXPECT_FALSE(call(app, "plugin:path|basename", {{"path", 3}}));
}

TEST(PathCommandsTest, BaseDirectoriesFollowTheXdgVariables) {
  // glib reads the variables once, on first use: set before any lookup.
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("XDG_DATA_HOME", "/share", 1);
  setenv("XDG_CACHE_HOME", "/cache", 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  // The identifier is set after the handle exists. Every app* directory is the base directory with
  // the identifier appended; appLog adds "logs" under appData, giving
  // "/share/io.morva.desktop/logs".
  auto app = AppHandle::detached();
  app.core()->context.identifier = "io.morva.desktop";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"config", "/cfg"},
      {"appConfig", "/cfg/io.morva.desktop"},
      {"data", "/share"},
      {"appData", "/share/io.morva.desktop"},
      {"appLog", "/share/io.morva.desktop/logs"},
      {"cache", "/cache"},
      {"appCache", "/cache/io.morva.desktop"},
      {"runtime", "/run/user/7"},
      {"home", "/home/tester"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    // The directory name goes in the "directory" argument. Without "path", the answer is the
    // directory itself.
    auto got = call(app, "plugin:path|resolve_directory", {{"directory", name}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected);
  }
  // The optional path is normalized and then appended: "x/../y" becomes "y", so the answer is the
  // appData directory followed by "/y".
  auto joined =
      call(app, "plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "x/../y"}});
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "/share/io.morva.desktop/y");
  // An unknown directory name is an error, not an empty or default path.
  EXPECT_FALSE(call(app, "plugin:path|resolve_directory", {{"directory", "nowhere"}}));
}

TEST(ShellOpenTest, BuiltInPatternWithoutControlCharactersOrWhiteSpace) {
  // open_allowed is called directly on raw bytes, with no app or command involved. The refused
  // rows cover other schemes, an uppercase scheme, a leading space, white space or control bytes
  // anywhere, an embedded NUL (hence the explicit length) and a lone high byte. The accepted rows
  // show that non-ASCII word characters pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/x", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"https://", false},
      {"https://-x", false},  // \w must follow the scheme
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\t", false},
      {"https://example.com/\n--x", false},
      {std::string("https://example.com/\0x", 21), false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc2\x85", false},       // NEXT LINE
      {"https://example.com/\xc2\xa0x", false},      // no-break space
      {"https://example.com/\xe2\x80\xaex", false},  // right-to-left override
      {"https://example.com/\xff", false},
      {"https://example.com/caf\xc3\xa9", true},
      {"https://\xc3\xbc"
       "berall.de/x",
       true},                                          // \w is Unicode-aware
      {"https://\xe4\xbe\x8b\xe3\x81\x88.jp/", true},  // 例え.jp
      {"mailto:j\xc3\xb6rg@example.de", true},         //
      {"tel:\xd9\xa1\xd9\xa2", true},                  // Arabic-Indic digits
      {"https://\xe2\x80\x8dx.de/", false},            // a joiner: \w, but a format character
      {"https://\xe4\xbe\x8b\xe3\x81\x88.jp/\x1b[0m", false},  // a control after a Unicode host
      {"https://\xe2\x86\x92.de/", false},                     // an arrow is no word character
  };
  // EXPECT rather than ASSERT, so every wrong row is reported in one run.
  for (const auto& [address, allowed] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(open_allowed(address), allowed);
  }
}

// The app commands answer from the context filled in here; the version comes back as text
// formatted from the parsed SemVer. shell_version is only checked to be a string, since its value
// is not set by the test.
TEST(AppCommandsTest, AnswerFromTheContext) {
  auto app = AppHandle::detached();
  auto& context = app.core()->context;
  context.package.name = "Morva";
  context.package.version = *SemVer::parse("1.9.94");
  context.identifier = "io.morva.desktop";
  EXPECT_EQ(*call(app, "plugin:app|version", Json::object()), "1.9.94");
  EXPECT_EQ(*call(app, "plugin:app|name", Json::object()), "Morva");
  EXPECT_EQ(*call(app, "plugin:app|identifier", Json::object()), "io.morva.desktop");
  EXPECT_TRUE(call(app, "plugin:app|shell_version", Json::object())->is_string());
  // register_listener answers JSON null when given an event and a numeric handler.
  EXPECT_EQ(*call(app, "plugin:app|register_listener", {{"event", "x"}, {"handler", 1}}), nullptr);
}

// call always uses the window label "main", so both listen calls land in listeners["main"] in call
// order, and each returns a distinct event id.
TEST(EventCommandsTest, ListenersAreKeptPerWindowUntilUnlistened) {
  auto app = AppHandle::detached();
  auto first = call(app, "plugin:event|listen", {{"event", "e"}, {"handler", 5}});
  auto second = call(app, "plugin:event|listen", {{"event", "e"}, {"handler", 6}});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  {
    // The lock is held only inside this block and is released before the next command is called.
    auto& core = *app.core();
    std::lock_guard lock(core.listeners_mutex);
    ASSERT_EQ(core.listeners["main"].size(), 2u);
    EXPECT_EQ(core.listeners["main"][0].handler, 5u);
  }
  // Unlistening by the first call's id removes handler 5 and keeps 6, so removal goes by id rather
  // than by position.
  EXPECT_TRUE(call(app, "plugin:event|unlisten", {{"event", "e"}, {"eventId", *first}}));
  {
    auto& core = *app.core();
    std::lock_guard lock(core.listeners_mutex);
    ASSERT_EQ(core.listeners["main"].size(), 1u);
    EXPECT_EQ(core.listeners["main"][0].handler, 6u);
  }
  // listen without a handler and emit_to with a numeric target are both refused.
  EXPECT_FALSE(call(app, "plugin:event|listen", {{"event", "e"}}));
  EXPECT_FALSE(call(app, "plugin:event|emit_to", {{"event", "e"}, {"target", 3}}));
}

}  // namespace
}  // namespace morva_shell::plugins
