// The parts of the plugin commands that need no display: argument readers,
// pixel conversions, the resource table, image decoding and the menu model.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <morva_shell/app.hpp>

#include "plugins/args.hpp"
#include "plugins/geometry.hpp"
#include "plugins/images.hpp"
#include "plugins/plugin_table.hpp"
#include "plugins/resources.hpp"

namespace morva_shell::plugins {
namespace {

// Every call comes from the window labelled "main"; the default Responder means no answer is
// collected.
Invoke call_with(std::string key, InvokeBody body) {
  return Invoke{std::move(key), std::move(body), "main", Responder()};
}

// The error texts name only the part of the key after '|', so "plugin:window|title" is reported as
// `title`.
TEST(PluginArgsTest, ReadsTypedValuesAndNamesKeyAndCommandInErrors) {
  auto call = call_with("plugin:window|title",
                        Json::parse(R"({"s":"x","b":true,"n":1.5,"u":7,"neg":-1,"null":null,
                                        "big":4294967296})"));
  EXPECT_EQ(*required_arg<std::string>(call, "s"), "x");
  EXPECT_EQ(*required_arg<bool>(call, "b"), true);
  // The uint32 reader refuses negatives, fractions such as 1.5, and 2^32; a null required value
  // counts as missing, while an optional one reads as absent.
  EXPECT_EQ(*required_arg<double>(call, "u"), 7.0);  // an integer is a number too
  EXPECT_EQ(*required_arg<std::uint32_t>(call, "u"), 7u);
  EXPECT_FALSE(optional_arg<bool>(call, "null")->has_value());
  EXPECT_FALSE(optional_arg<bool>(call, "absent")->has_value());

  struct Case {
    std::expected<bool, std::string> got;
    std::string error;
  };
  // Turns each reader's expected<T> into expected<bool>, so results of different types fit in one
  // list of cases.
  auto failed = [](auto result) {
    return result ? std::expected<bool, std::string>(true)
                  : std::expected<bool, std::string>(std::unexpected(result.error()));
  };
  const std::vector<Case> cases = {
      {failed(required_arg<std::string>(call, "b")),
       "invalid args `b` for command `title`: expected a text"},
      {failed(required_arg<bool>(call, "s")),
       "invalid args `s` for command `title`: expected a boolean"},
      {failed(required_arg<double>(call, "s")),
       "invalid args `s` for command `title`: expected a number"},
      {failed(required_arg<std::uint32_t>(call, "neg")),
       "invalid args `neg` for command `title`: expected a non-negative integer"},
      {failed(required_arg<std::uint32_t>(call, "n")),
       "invalid args `n` for command `title`: expected a non-negative integer"},
      {failed(required_arg<std::uint32_t>(call, "big")),
       "invalid args `big` for command `title`: expected a non-negative integer"},
      {failed(required_arg<std::string>(call, "null")),
       "invalid args `null` for command `title`: command title missing required key null"},
      {failed(required_arg<std::string>(call_with("plugin:image|from_path", Bytes{1}), "path")),
       "invalid args `path` for command `from_path`: command from_path missing required key path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.error);
  }
}

// Numbers past a reader's range are refused, never wrapped into it.
TEST(PluginArgsTest, IntegersOutsideTheirTypeAreRefused) {
  auto call = call_with("plugin:window|title", Json::parse(R"({"max_u64":18446744073709551615,
      "max_i64":9223372036854775807,"past_i64":9223372036854775808,"min_i64":-9223372036854775808,
      "past_i32":2147483648,"min_i32":-2147483648})"));
  struct Case {
    const char* key;
    std::optional<std::int64_t> as_i64;
    std::optional<std::int32_t> as_i32;
  };
  // 2^63 and 2^64−1 are refused by both readers, 2^31 fits only int64, and −2^31 fits both, so
  // each edge is tested on both sides.
  const Case cases[] = {
      {"max_u64", std::nullopt, std::nullopt},  {"max_i64", INT64_MAX, std::nullopt},
      {"past_i64", std::nullopt, std::nullopt}, {"min_i64", INT64_MIN, std::nullopt},
      {"past_i32", 2147483648, std::nullopt},   {"min_i32", -2147483648LL, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto i64 = required_arg<std::int64_t>(call, c.key);
    auto i32 = required_arg<std::int32_t>(call, c.key);
    EXPECT_EQ(i64 ? std::optional(*i64) : std::nullopt, c.as_i64);
    EXPECT_EQ(i32 ? std::optional(*i32) : std::nullopt, c.as_i32);
  }
}

// Only JSON arrays of integers from 0 to 255 become bytes: 1.0, strings and objects are refused,
// and an empty array gives empty bytes.
TEST(PluginArgsTest, ByteBodiesHoldOnlyValuesUpTo255) {
  struct Case {
    const char* json;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"[0,1,255]", Bytes{0, 1, 255}},
      {"[]", Bytes{}},
      {"[256]", std::nullopt},
      {"[4294967296]", std::nullopt},  // 2^32: its low 32 bits are 0
      {"[4294967297]", std::nullopt},
      {"[18446744073709551615]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1.0]", std::nullopt},
      {"[\"1\"]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(byte_values(Json::parse(c.json)), c.bytes);
  }
}

// Rounding is half away from zero: 0.75 × 2 = 1.5 gives 2, −1.5 gives −2, and 100.5 gives 101.
TEST(PluginGeometryTest, LogicalPointsBecomeRoundedPhysicalPixels) {
  struct Case {
    double logical, scale;
    long physical;
  };
  for (const auto& c : std::vector<Case>{{0, 1, 0},
                                         {1280, 1, 1280},
                                         {1280, 2, 2560},
                                         {0.75, 2, 2},
                                         {-0.75, 2, -2},
                                         {100.5, 1, 101}}) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(to_physical(c.logical, c.scale), c.physical);
  }
  // Position and size are scaled by 2: {10, 20, 100, 50} becomes x 20, y 40, 200×100, and the work
  // area {10, 30, 100, 40} becomes x 20, y 60, 200×80. An empty name becomes null.
  EXPECT_EQ(monitor_json("DP-1", {10, 20, 100, 50}, {10, 30, 100, 40}, 2),
            Json::parse(R"({"name":"DP-1","size":{"width":200,"height":100},
                            "position":{"x":20,"y":40},
                            "workArea":{"position":{"x":20,"y":60},
                                        "size":{"width":200,"height":80}},
                            "scaleFactor":2.0})"));
  EXPECT_TRUE(monitor_json("", {}, {}, 1)["name"].is_null());

  const Rect right{1920, 0, 1280, 1024};  // a second monitor right of the first
  struct Point {
    double x, y, scale;
    bool inside;
  };
  // The rectangle is scaled to physical pixels and is half-open: at scale 1 x runs from 1920 to
  // 3199, so 3200 is out; at scale 2 it spans 3840 to 6399, so 2000 is out.
  for (const auto& p : std::vector<Point>{{1920, 0, 1, true},
                                          {1919.5, 10, 1, false},
                                          {3199, 1023, 1, true},
                                          {3200, 10, 1, false},
                                          {3840, 0, 2, true},  // physical pixels at scale 2
                                          {6399, 2047, 2, true},
                                          {2000, 10, 2, false}}) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_EQ(contains_physical(right, p.scale, p.x, p.y), p.inside);
  }
}

// A minimal Resource kind, used only to check that lookups by the wrong type fail.
struct Thing : Resource {};

TEST(ResourceTableTest, IdsAreFreshAndTypedAndCloseOnce) {
  ResourceTable table;
  auto a = table.add(std::make_shared<Thing>());
  auto b = table.add(std::make_shared<ImageResource>(Image{1, 1, {0, 0, 0, 0}}));
  EXPECT_NE(a, b);
  EXPECT_NE(table.get<Thing>(a), nullptr);
  EXPECT_EQ(table.get<ImageResource>(a), nullptr);  // another kind under that id
  EXPECT_TRUE(table.close(a));
  EXPECT_FALSE(table.close(a));
  EXPECT_EQ(table.get<Thing>(a), nullptr);
  EXPECT_NE(table.add(std::make_shared<Thing>()), a);  // ids are not reused
}

// A 3×2 RGB image filled with 0x336699 (0xff is the fill's alpha byte, which an RGB image has no
// channel for), encoded in the given format.
std::vector<std::uint8_t> encode(const char* format) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, format, nullptr, nullptr);
  g_object_unref(pixbuf);
  std::vector<std::uint8_t> out(data, data + size);
  g_free(data);
  return out;
}

TEST(DecodeImageTest, PngAndJpegBecomeRgbaAndJunkIsRefused) {
  for (const char* format : {"png", "jpeg"}) {
    SCOPED_TRACE(format);
    auto image = decode_image(encode(format));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    // 3 × 2 pixels × 4 channels gives 24 bytes; the tolerance of 4 allows for the lossy JPEG round
    // trip.
    ASSERT_EQ(image->rgba.size(), 24u);
    EXPECT_NEAR(image->rgba[0], 0x33, 4);
    EXPECT_NEAR(image->rgba[2], 0x99, 4);
    EXPECT_EQ(image->rgba[3], 255);  // opaque formats gain an alpha channel
  }
  auto png = encode("png");
  // Half of a valid PNG and three arbitrary bytes must both fail with the same error prefix.
  png.resize(png.size() / 2);
  for (const auto& junk : {std::vector<std::uint8_t>{1, 2, 3}, png}) {
    auto image = decode_image(junk);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().starts_with("failed to decode the image: ")) << image.error();
  }
}

// Runs a command of a component table on a handle without a display.
Outcome run(const AppHandle& app, std::span<const PluginCommand> table, std::string key,
            Json args) {
  // The answer starts as "no answer", so a command that never responds shows up as a failure. The
  // responder captures `result` by reference, so only an answer given before run returns is seen.
  Outcome result = std::unexpected("no answer");
  Invoke call{key, std::move(args), "main", Responder([&](Outcome o) { result = std::move(o); })};
  // Every table entry with a matching key runs, not just the first one.
  for (const auto& command : table)
    if (command.key == key) command.run(app, call);
  return result;
}

TEST(MenuModelTest, ItemsAreBuiltNestedReorderedAndRead) {
  auto app = AppHandle::detached();
  auto menu = [&](std::string cmd, Json args) {
    return run(app, menu_commands(), "plugin:menu|" + cmd, std::move(args));
  };
  auto a = menu("new", {{"kind", "MenuItem"}, {"options", {{"id", "a"}, {"text", "A"}}}});
  auto c = menu("new", {{"kind", "Check"}, {"options", {{"id", "c"}, {"checked", true}}}});
  ASSERT_TRUE(a && c);
  auto sub = menu(
      "new",
      {{"kind", "Submenu"},
       {"options", {{"id", "sub"}, {"items", Json::array({Json::array({(*c)[0], "Check"})})}}}});
  auto top =
      menu("new", {{"kind", "Menu"},
                   {"options", {{"items", Json::array({Json::array({(*a)[0], "MenuItem"})})}}}});
  ASSERT_TRUE(sub && top) << (sub ? top.error() : sub.error());
  const Json rid = (*top)[0];
  // Each answer is an [rid, id] pair, and a menu given no id receives one starting with
  // "morva-menu-".
  EXPECT_TRUE((*top)[1].get<std::string>().starts_with("morva-menu-"));
  // Inserting at position 0 puts the submenu before the existing item "a", as the items listing,
  // [rid, id, kind] each, shows.
  EXPECT_TRUE(menu("insert", {{"rid", rid}, {"items", Json::array({(*sub)[0]})}, {"position", 0}}));
  auto items = menu("items", {{"rid", rid}});
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, Json::array({Json::array({(*sub)[0], "sub", "Submenu"}),
                                 Json::array({(*a)[0], "a", "MenuItem"})}));
  EXPECT_EQ(*menu("get", {{"rid", rid}, {"id", "c"}}), Json::array({(*c)[0], "c", "Check"}));
  EXPECT_EQ(*menu("is_checked", {{"rid", (*c)[0]}}), true);
  EXPECT_TRUE(menu("set_text", {{"rid", (*a)[0]}, {"text", "Renamed"}}));
  EXPECT_EQ(*menu("text", {{"rid", (*a)[0]}}), "Renamed");
  EXPECT_EQ(*menu("remove_at", {{"rid", rid}, {"position", 1}}),
            Json::array({(*a)[0], "a", "MenuItem"}));
  // Removing at a position past the end answers null rather than an error.
  EXPECT_TRUE(menu("remove_at", {{"rid", rid}, {"position", 5}})->is_null());

  struct Refusal {
    std::string cmd;
    Json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"append",
       {{"rid", (*sub)[0]}, {"items", Json::array({rid})}},
       "menu item resource"},  // a menu is no item
      {"append",
       {{"rid", (*sub)[0]}, {"items", Json::array({(*sub)[0]})}},
       "a menu cannot hold itself"},
      {"append", {{"rid", (*a)[0]}, {"items", Json::array({(*c)[0]})}}, "holds no items"},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}}, "unknown predefined"},
      {"new", {{"kind", "MenuItem"}, {"options", {{"items", Json::array()}}}}, "only menus"},
      {"set_checked", {{"rid", (*c)[0]}, {"checked", "yes"}}, "expected a boolean"},
      {"text", {{"rid", 424242}}, "menu item resource 424242 not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.cmd + " " + r.args.dump());
    auto got = menu(r.cmd, r.args);
    ASSERT_FALSE(got);
    // Refusals are matched by substring, so each entry needs only the distinguishing part of the
    // error.
    EXPECT_NE(got.error().find(r.error), std::string::npos) << got.error();
  }

  // Closing the item leaves the menu's copy in place but frees the id.
  EXPECT_TRUE(run(app, resources_commands(), "plugin:resources|close", {{"rid", (*c)[0]}}));
  // Once the id is closed, commands on it fail, and a second close is refused.
  EXPECT_FALSE(menu("is_checked", {{"rid", (*c)[0]}}));
  EXPECT_FALSE(run(app, resources_commands(), "plugin:resources|close", {{"rid", (*c)[0]}}));
}

}  // namespace
}  // namespace morva_shell::plugins
