// The shell's pieces that need no display: the permission check, the state
// registry and the one-shot responder.
#include <gtest/gtest.h>

#include <atomic>
#include <morva_shell/app.hpp>
#include <morva_shell/permissions.hpp>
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
