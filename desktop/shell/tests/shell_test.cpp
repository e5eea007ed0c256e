// The shell's pieces that need no display: the permission check, the state
// registry and the one-shot responder.
#include <gtest/gtest.h>

#include <atomic>
#include <morva_shell/app.hpp>
#include <morva_shell/permissions.hpp>
#include <morva_shell/scheme.hpp>
#include <morva_shell/semver.hpp>
#include <thread>
#include <vector>

namespace morva_shell {
namespace {

// A grant for the local context with the given window patterns and an empty webview list.
CommandGrant local_grant(std::vector<std::string> windows) {
  return {ExecutionContext::local, std::move(windows), {}};
}

// A grant applies when the command key matches exactly, and either a window pattern matches the
// window label or a webview pattern matches the webview label. For local grants, the origin must
// also be app_origin. "tool-*" matches "tool-1" but not "tool"; patterns match whole labels, so
// "main" does not match "mainx".
TEST(PermissionAuthorityTest, GrantsMatchCommandWindowWebviewAndOrigin) {
  Grants grants = {
      {"plugin:shell|open", {local_grant({"main"})}},
      {"plugin:window|start_dragging", {local_grant({"tool-*"}), local_grant({"main"})}},
      {"plugin:app|version", {{ExecutionContext::remote, {"*"}, {}}}},
      {"plugin:app|name", {{ExecutionContext::local, {}, {"pane"}}}},
  };
  // The first argument is empty, so only the grants listed above are in force.
  PermissionAuthority authority({}, grants);
  // Copied into a std::string so the rows can hold it and the trace can concatenate it.
  const std::string app(app_origin);
  struct Case {
    std::string key, window, webview, origin;
    bool allowed;
  };
  // Keys outside the plugin namespace, the empty key included, are allowed with no grant. The
  // remote grant for app|version matches any origin except the application's own.
  const std::vector<Case> cases = {
      {"plugin:shell|open", "main", "main", app, true},
      {"plugin:shell|open", "main", "other", app, true},  // the window's pattern suffices
      {"plugin:shell|open", "other", "main", app, false},
      {"plugin:shell|open", "main", "main", "https://example.com", false},
      {"plugin:shell|open", "main", "main", "morva://localhost.evil", false},
      {"plugin:shell|open", "mainx", "mainx", app, false},  // patterns match whole labels
      {"plugin:shell|execute", "main", "main", app, false},
      {"plugin:shell|open ", "main", "main", app, false},
      {"plugin:window|start_dragging", "tool-1", "tool-1", app, true},
      {"plugin:window|start_dragging", "tool", "tool", app, false},
      {"plugin:app|version", "any", "any", "https://example.com", true},
      {"plugin:app|version", "any", "any", app, false},  // remote grants only
      {"plugin:app|name", "main", "pane", app, true},
      {"plugin:app|name", "main", "main", app, false},
      // The application's own commands need no grant.
      {"runner_status", "other", "other", app, true},
      {"", "main", "main", app, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window + "/" + c.webview + " at " + c.origin);
    EXPECT_EQ(authority.allows(c.key, {c.window, c.webview, c.origin}), c.allowed);
  }
  // A default-constructed authority has no grants, so a plugin command is refused from any window.
  EXPECT_FALSE(PermissionAuthority().allows("plugin:shell|open", {"main", "main", app}));
}

// manifest_from_commands gives each command an allow- and a deny- permission, with underscores
// turned into dashes, so three commands make six. "core:default" reaches core's default set, which
// names "core:window:default", whose only entry is "allow-is-fullscreen". That is how
// is_fullscreen is granted without being listed.
TEST(PermissionAuthorityTest, EntriesExpandThroughSetsToCommandKeys) {
  const std::string_view window_cmds[] = {"start_dragging", "set_size", "is_fullscreen"};
  const std::string_view window_defaults[] = {"allow-is-fullscreen"};
  const std::string_view core_defaults[] = {"core:window:default"};
  Manifests manifests = {{"core", manifest_from_commands({}, core_defaults)},
                         {"core:window", manifest_from_commands(window_cmds, window_defaults)}};
  const auto& window = manifests["core:window"];
  EXPECT_EQ(window.permissions.size(), 6u);
  EXPECT_EQ(window.permissions.at("allow-start-dragging").allow,
            std::vector<std::string>{"start_dragging"});
  EXPECT_EQ(window.permissions.at("deny-set-size").deny, std::vector<std::string>{"set_size"});
  EXPECT_TRUE(window.permissions.at("deny-set-size").allow.empty());

  const std::string_view entries[] = {"core:default", "core:window:allow-start-dragging"};
  // Each expanded command key is "plugin:window|" plus the command name, and each gets the given
  // local grant.
  auto grants = expand_grants(manifests, entries, local_grant({"main"}));
  ASSERT_TRUE(grants) << grants.error();
  std::vector<std::string> keys;
  // The expected order is the iteration order of the returned grants; for these two keys it is
  // alphabetical.
  for (const auto& [key, list] : *grants) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:window|is_fullscreen",
                                            "plugin:window|start_dragging"}));

  // An unknown permission, an unknown manifest and an entry without a manifest prefix each make
  // the whole expansion fail.
  for (std::string_view bad : {"core:window:allow-nothing", "nowhere:default", "default"}) {
    SCOPED_TRACE(bad);
    const std::string_view one[] = {bad};
    EXPECT_FALSE(expand_grants(manifests, one, local_grant({"main"})));
  }
}

// Atomic, so eight threads incrementing it together reach an exact total.
struct Counter {
  std::atomic<int> value{0};
};
struct Other {
  int x = 7;
};

// manage keeps one object per type. A second Counter is refused and does not replace the first,
// while a different type is accepted. Each thread captures its own copy of the handle, yet all of
// them reach the same Counter, giving 8 × 1000 = 8000.
TEST(StateRegistryTest, OneObjectPerTypeVisibleFromEveryThread) {
  auto app = AppHandle::detached();
  EXPECT_EQ(app.state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>()));  // the first one stays
  EXPECT_TRUE(app.manage(std::make_shared<Other>()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([app] {
      for (int j = 0; j < 1000; ++j) app.state<Counter>()->value++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(app.state<Counter>(), first);
  EXPECT_EQ(first->value, 8000);
  EXPECT_EQ(app.state<Other>()->x, 7);
}

// Copies of a Responder share one answered state. Once the copy resolves with 1, the original's
// reject and the copy's second resolve are dropped, so the callback runs once.
TEST(ResponderTest, OnlyTheFirstAnswerOfAnyCopyCounts) {
  std::vector<Outcome> seen;
  Responder responder([&](Outcome o) { seen.push_back(std::move(o)); });
  Responder copy = responder;
  copy.resolve(Json(1));
  responder.reject("late");
  copy.resolve(Json(2));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Outcome(Json(1)));
  // A default-constructed Responder has no callback, so resolving it does nothing.
  Responder().resolve(Json(3));  // an empty responder ignores answers
}

// Bytes that do not decode give an error, not an empty image, and the error text carries the
// "decode png: " prefix.
TEST(ImageTest, BytesThatAreNoPngAreRefusedWithText) {
  const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto image = decode_png(junk);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().starts_with("decode png: ")) << image.error();
}

}  // namespace
}  // namespace morva_shell

namespace {

// Precedence follows semantic versioning. A pre-release is lower than its release, and numeric
// identifiers compare as numbers, so beta.2 < beta.11. Alphanumeric identifiers compare as text,
// and a shorter identifier list that matches all the way is lower, so alpha < alpha.1. Numeric
// versus numeric also holds for the core: 1.9.95 < 1.10.0 < 10.0.0.
TEST(SemVer, ParsesAndOrdersByPrecedence) {
  auto v = morva_shell::SemVer::parse("1.9.94");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 9u);
  EXPECT_EQ(v->patch, 94u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  EXPECT_EQ(v->to_string(), "1.9.94");

  // Each version is lower than the next one.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.9.94",       "1.9.95-rc.1",   "1.9.95",           "1.10.0",
                             "2.0.0",        "10.0.0"};
  // The condition i + 1 < size compares each adjacent pair without stepping past the last element.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = morva_shell::SemVer::parse(ascending[i]);
    auto b = morva_shell::SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  // Build metadata after "+" plays no part in equality.
  EXPECT_EQ(*morva_shell::SemVer::parse("1.9.94+build.7"), *morva_shell::SemVer::parse("1.9.94"));
}

// Refused inputs: fewer or more than three parts, leading zeros in the core or in a numeric
// pre-release identifier, an empty pre-release or build after "-" or "+", an empty identifier
// between dots, a "v" prefix, trailing space, and a major number too large for the field.
TEST(SemVer, RefusesMalformedVersions) {
  for (const char* text :
       {"", "1", "1.9", "1.9.94.1", "01.9.94", "1.9.x", "1.9.94-", "1.9.94-01", "1.9.94+",
        "1.9.94-a..b", "v1.9.94", "1.9.94 ", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(morva_shell::SemVer::parse(text));
  }
}

}  // namespace
