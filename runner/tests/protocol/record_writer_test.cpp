/*
 * Checks the exact text that to_json produces for the runner's outgoing records by dumping each
 * built Json value and comparing it with an expected compact string. Object keys come out sorted
 * whatever the field order, and empty optional fields are mostly left out, while a few are written
 * as null instead. Each Written row pairs a label with the value and its text, and both tests loop
 * over their rows the same way.
 */
#include <gtest/gtest.h>

#include <limits>

#include "morva_runner/protocol/json.hpp"

namespace morva_runner::protocol {
namespace {

struct Written {
  const char* label;
  Json value;
  const char* text;
};

// Absent optional fields vanish, so an empty FileResult writes {} and a FileInfoResult without
// size drops the key. A null payload inside Response is still written as payload:null. Arrays keep
// their order, as pty_sessions b then a shows, and the nested computer_status writes reason as
// null rather than leaving it out. The size 18446744073709551615 checks that the largest u64 is
// written exactly.
TEST(WriteRecord, RunnerRecordsKeepKeysSortedAndLeaveOutAbsentFields) {
  const Written cases[] = {
      {"response", to_json(Response{"7", "exec_result", false, to_json(ErrorPayload{"boom"})}),
       R"({"id":"7","payload":{"error":"boom"},"success":false,"type":"exec_result"})"},
      {"response with null payload", to_json(Response{"", "ping_result", true, nullptr}),
       R"({"id":"","payload":null,"success":true,"type":"ping_result"})"},
      {"exec result", to_json(ExecResult{-1, "out\n", "err"}),
       R"({"exit_code":-1,"stderr":"err","stdout":"out\n"})"},
      {"file result content", to_json(FileResult{"text", std::nullopt}), R"({"content":"text"})"},
      {"file result data", to_json(FileResult{std::nullopt, "AAE="}), R"({"data":"AAE="})"},
      {"file result empty", to_json(FileResult{}), "{}"},
      {"file info with size", to_json(FileInfoResult{"a", "d/a", false, 18446744073709551615u}),
       R"({"is_dir":false,"name":"a","path":"d/a","size":18446744073709551615})"},
      {"file info without size", to_json(FileInfoResult{"d", "d", true, std::nullopt}),
       R"({"is_dir":true,"name":"d","path":"d"})"},
      {"search match", to_json(SearchMatchResult{"f.rs", 12, "let x = 1;"}),
       R"({"content":"let x = 1;","file":"f.rs","line":12})"},
      {"pty output", to_json(PtyOutputPayload{"s1", "aGk="}),
       R"({"data":"aGk=","session_id":"s1"})"},
      {"pty exit", to_json(PtyExitPayload{"s1", -1}), R"({"exit_code":-1,"session_id":"s1"})"},
      {"info minimal", to_json(InfoPayload{"macos", "/w", {}, std::nullopt}),
       R"({"os":"macos","work_dir":"/w"})"},
      {"info full",
       to_json(
           InfoPayload{"macos",
                       "/w",
                       {"b", "a"},
                       ComputerStatusPayload{true, "macos", "granted", "granted", std::nullopt}}),
       R"({"computer_status":{"accessibility_permission":"granted","platform":"macos",)"
       R"("reason":null,"screen_capture_permission":"granted","supported":true},)"
       R"("os":"macos","pty_sessions":["b","a"],"work_dir":"/w"})"},
  };
  // The expected strings carry no spaces and must match the dump byte for byte; the label is
  // attached to any mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.dump(), c.text);
  }
}

// Fixed display geometry, with the display to the left of the origin, in which only the scale
// factor changes between cases.
ComputerScreenPayload screen(double scale) {
  return {"1", -1920, 0, 1920, 1080, 1280, 720, scale};
}

// A finite scale keeps its decimal point, so 2.0 is written as 2.0, while NaN and negative
// infinity are both written as null. The three capability strings fill frontmost_app,
// frontmost_window and focused_element in that order, which is why full, partial and unsupported
// land on those keys. An empty element writes {} yet stays present in the context, and the minimal
// context keeps only capabilities.
TEST(WriteRecord, ComputerRecords) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The window has a negative x and the app has no bundle id, so the output shows both the sign
  // and the omitted key. is_desktop_state false is written, showing that only an empty optional is
  // dropped, not a false one.
  ComputerDesktopContextPayload context{
      ComputerDesktopAppPayload{"Finder", std::nullopt, 42},
      ComputerDesktopWindowPayload{"Docs", "AXWindow", std::nullopt,
                                   ComputerBoundsPayload{-5, 0, 10, 20}},
      ComputerDesktopElementPayload{},
      false,
      {"full", "partial", "unsupported"},
      "timed out"};
  const Written cases[] = {
      {"status without reason",
       to_json(ComputerStatusPayload{false, "macos", "denied", "granted", std::nullopt}),
       R"({"accessibility_permission":"granted","platform":"macos","reason":null,)"
       R"("screen_capture_permission":"denied","supported":false})"},
      {"status with reason",
       to_json(ComputerStatusPayload{false, "macos", "denied", "denied", "no display"}),
       R"({"accessibility_permission":"denied","platform":"macos","reason":"no display",)"
       R"("screen_capture_permission":"denied","supported":false})"},
      {"action minimal",
       to_json(ComputerActionResultPayload{true, "left_click", std::nullopt, screen(2.0),
                                           std::nullopt, std::nullopt, std::nullopt}),
       R"({"action":"left_click","screen":{"capture_height_px":720,"capture_width_px":1280,)"
       R"("display_height_px":1080,"display_id":"1","display_origin_x_px":-1920,)"
       R"("display_origin_y_px":0,"display_scale_factor":2.0,"display_width_px":1920},"success":true})"},
      {"action full",
       to_json(ComputerActionResultPayload{
           false, "screenshot",
           ComputerScreenshotPayload{"image/png", "iVBO", "data:image/png;base64,iVBO", 1280, 720,
                                     1.5},
           screen(nan), Point{10, 4294967295u}, context, "failed"}),
       R"({"action":"screenshot","cursor_position":[10,4294967295],)"
       R"("desktop_context":{"capabilities":{"focused_element":"unsupported","frontmost_app":"full",)"
       R"("frontmost_window":"partial"},"collection_error":"timed out","focused_element":{},)"
       R"("frontmost_app":{"name":"Finder","pid":42},"frontmost_window":{"bounds":)"
       R"({"height":20,"width":10,"x":-5,"y":0},"role":"AXWindow","title":"Docs"},)"
       R"("is_desktop_state":false},"error":"failed",)"
       R"("screen":{"capture_height_px":720,"capture_width_px":1280,"display_height_px":1080,)"
       R"("display_id":"1","display_origin_x_px":-1920,"display_origin_y_px":0,)"
       R"("display_scale_factor":null,"display_width_px":1920},)"
       R"("screenshot":{"base64":"iVBO","data_url":"data:image/png;base64,iVBO","media_type":"image/png",)"
       R"("scale_factor":1.5,"scaled_height_px":720,"scaled_width_px":1280},"success":false})"},
      {"screenshot infinite scale",
       to_json(ComputerScreenshotPayload{"image/png", "", "", 0, 0, -inf}),
       R"({"base64":"","data_url":"","media_type":"image/png","scale_factor":null,)"
       R"("scaled_height_px":0,"scaled_width_px":0})"},
      {"element empty", to_json(ComputerDesktopElementPayload{}), "{}"},
      {"element full",
       to_json(ComputerDesktopElementPayload{"AXTextField", "AXSearchField", "Search", "find", true,
                                             true, false, ComputerBoundsPayload{1, 2, 3, 4},
                                             "abc"}),
       R"({"bounds":{"height":4,"width":3,"x":1,"y":2},"description":"find","editable":true,)"
       R"("enabled":true,"focused":false,"role":"AXTextField","subrole":"AXSearchField",)"
       R"("title":"Search","value_preview":"abc"})"},
      {"window empty", to_json(ComputerDesktopWindowPayload{}), "{}"},
      {"app with bundle", to_json(ComputerDesktopAppPayload{"Mail", "com.example.mail", 7}),
       R"({"bundle_id":"com.example.mail","name":"Mail","pid":7})"},
      {"context minimal",
       to_json(ComputerDesktopContextPayload{std::nullopt,
                                             std::nullopt,
                                             std::nullopt,
                                             std::nullopt,
                                             {"unsupported", "unsupported", "unsupported"},
                                             std::nullopt}),
       R"({"capabilities":{"focused_element":"unsupported","frontmost_app":"unsupported",)"
       R"("frontmost_window":"unsupported"}})"},
  };
  // Same check as for the runner records, one label per row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.dump(), c.text);
  }
}

}  // namespace
}  // namespace morva_runner::protocol
