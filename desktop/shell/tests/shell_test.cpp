// The shell's pieces that need no display: the permission check, the state
// registry and the one-shot responder.
#include <gtest/gtest.h>

#include <atomic>
#include <morva_shell/app.hpp>
#include <morva_shell/permissions.hpp>
#include <morva_shell/semver.hpp>
#include <thread>
#include <vector>

namespace morva_shell {
namespace {

TEST(PermissionAuthorityTest, GrantsMatchCommandWindowAndLocalOrigin) {
  PermissionAuthority authority({
      {"plugin:shell|open", {{{"main"}, true}}},
      {"plugin:window|start_dragging", {{{"tool-*"}, true}, {{"main"}, true}}},
      {"plugin:app|version", {{{"*"}, false}}},
  });
  struct Case {
    std::string key, window;
    bool local, allowed;
  };
  const std::vector<Case> cases = {
      {"plugin:shell|open", "main", true, true},
      {"plugin:shell|open", "main", false, false},  // a page of another origin
      {"plugin:shell|open", "other", true, false},
      {"plugin:shell|open", "mainx", true, false},  // patterns match whole labels
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|open ", "main", true, false},
      {"plugin:window|start_dragging", "tool-1", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|start_dragging", "tool", true, false},
      {"plugin:app|version", "any", false, true},
      {"", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window + (c.local ? " (local)" : " (remote)"));
    EXPECT_EQ(authority.allows(c.key, c.window, c.local), c.allowed);
  }
  EXPECT_FALSE(PermissionAuthority().allows("plugin:shell|open", "main", true));
}

struct Counter {
  std::atomic<int> value{0};
};
struct Other {
  int x = 7;
};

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

TEST(ResponderTest, OnlyTheFirstAnswerOfAnyCopyCounts) {
  std::vector<Outcome> seen;
  Responder responder([&](Outcome o) { seen.push_back(std::move(o)); });
  Responder copy = responder;
  copy.resolve(Json(1));
  responder.reject("late");
  copy.resolve(Json(2));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Outcome(Json(1)));
  Responder().resolve(Json(3));  // an empty responder ignores answers
}

TEST(ImageTest, BytesThatAreNoPngAreRefusedWithText) {
  const std::vector<std::uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto image = decode_png(junk);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().starts_with("decode png: ")) << image.error();
}

}  // namespace
}  // namespace morva_shell

namespace {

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
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = morva_shell::SemVer::parse(ascending[i]);
    auto b = morva_shell::SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  EXPECT_EQ(*morva_shell::SemVer::parse("1.9.94+build.7"), *morva_shell::SemVer::parse("1.9.94"));
}

TEST(SemVer, RefusesMalformedVersions) {
  for (const char* text :
       {"", "1", "1.9", "1.9.94.1", "01.9.94", "1.9.x", "1.9.94-", "1.9.94-01", "1.9.94+",
        "1.9.94-a..b", "v1.9.94", "1.9.94 ", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(morva_shell::SemVer::parse(text));
  }
}

}  // namespace
