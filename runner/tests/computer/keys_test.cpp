/*
 * Checks key-name parsing and chord pressing against the fake input backend. parse_key ignores
 * case and surrounding white space and folds aliases onto one NamedKey or a lower-case
 * CharacterKey; anything else is rejected with the name exactly as given. press_key_sequence
 * splits a chord on '+', skips empty parts, presses every part but the last, clicks the last and
 * releases the pressed keys in reverse. An error stops the chord at the failing part, and the
 * recorded events show which keys went down and which came back up.
 */
#include "morva_runner/executor/computer/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace morva_runner::executor::computer::testing {
namespace {

using platform::CharacterKey;
using platform::Key;
using platform::NamedKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(ParseKey, KnowsEveryNameAndSingleCharacters) {
  struct Case {
    std::string name;
    Key key;
  };
  // 'ESC', 'Cmd', '  enter ' and ' SHIFT' with a trailing tab show that matching ignores case and
  // surrounding white space. Single characters map to their lower-case CharacterKey, so 'A' and
  // 'a' are the same key.
  const std::vector<Case> cases = {
      {"backspace", NamedKey::backspace},
      {"capslock", NamedKey::caps_lock},
      {"ctrl", NamedKey::control},
      {"control", NamedKey::control},
      {"delete", NamedKey::forward_delete},
      {"down", NamedKey::down_arrow},
      {"downarrow", NamedKey::down_arrow},
      {"end", NamedKey::end},
      {"esc", NamedKey::escape},
      {"ESC", NamedKey::escape},
      {"escape", NamedKey::escape},
      {"f1", NamedKey::f1},
      {"F2", NamedKey::f2},
      {"f3", NamedKey::f3},
      {"f4", NamedKey::f4},
      {"f5", NamedKey::f5},
      {"f6", NamedKey::f6},
      {"f7", NamedKey::f7},
      {"f8", NamedKey::f8},
      {"f9", NamedKey::f9},
      {"f10", NamedKey::f10},
      {"f11", NamedKey::f11},
      {"f12", NamedKey::f12},
      {"home", NamedKey::home},
      {"left", NamedKey::left_arrow},
      {"leftarrow", NamedKey::left_arrow},
      {"cmd", NamedKey::command},
      {"Cmd", NamedKey::command},
      {"command", NamedKey::command},
      {"meta", NamedKey::command},
      {"super", NamedKey::command},
      {"alt", NamedKey::option},
      {"option", NamedKey::option},
      {"pagedown", NamedKey::page_down},
      {"pageup", NamedKey::page_up},
      {"enter", NamedKey::return_key},
      {"  enter ", NamedKey::return_key},
      {"Return", NamedKey::return_key},
      {"right", NamedKey::right_arrow},
      {"rightarrow", NamedKey::right_arrow},
      {" SHIFT\t", NamedKey::shift},
      {"space", NamedKey::space},
      {"tab", NamedKey::tab},
      {"up", NamedKey::up_arrow},
      {"uparrow", NamedKey::up_arrow},
      {"a", CharacterKey{'a'}},
      {"A", CharacterKey{'a'}},
      {"1", CharacterKey{'1'}},
      {" / ", CharacterKey{'/'}},
      {"Z", CharacterKey{'z'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_key(c.name);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, c.key);
  }
  // The identity of a named key is its macOS key code.
  EXPECT_EQ(static_cast<int>(NamedKey::f1), 0x7A);
  EXPECT_EQ(static_cast<int>(NamedKey::return_key), 0x24);
}

TEST(ParseKey, RejectsUnknownNamesAsGiven) {
  // The error echoes the untrimmed input, so ' f13 ' keeps its spaces in the message. The empty
  // name is rejected the same way.
  for (std::string name : {"f13", " f13 ", "\u00e9", "numpad1", "rightshift", "plus", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_key(name).error(), "unsupported key: " + name);
  }
}

class KeyChord : public FakeComputer {
 protected:
  std::vector<std::string> press(std::optional<std::string> key,
                                 std::optional<std::string> expected_error = std::nullopt) {
    // Events are cleared first so that each call returns only what this chord produced.
    state().events.clear();
    {
      // The inner block ends the input's lifetime before the events are read, so any release done
      // when the input is discarded is included in the result.
      auto input = std::move(*fake_.create_input());
      auto result = press_key_sequence(*input, key);
      // The message is compared only when the call did fail, so error() is never read from a
      // success.
      if (expected_error) {
        EXPECT_FALSE(result);
        if (!result) {
          EXPECT_EQ(result.error(), *expected_error);
        }
      } else {
        EXPECT_TRUE(result) << result.error();
      }
    }
    return state().events;
  }
};

TEST_F(KeyChord, PressesLeadingKeysClicksTheLastAndReleasesInReverse) {
  struct Case {
    std::string chord;
    std::vector<std::string> events;
  };
  // '++ctrl+++c++' shows that empty parts are skipped. 'ctrl+shift+' shows that a trailing '+'
  // leaves shift as the clicked key, not a held modifier.
  const std::vector<Case> cases = {
      {"Return", {"click_key return"}},
      {"a", {"click_key 'a'"}},
      {"shift+a", {"press_key shift", "click_key 'a'", "release_key shift"}},
      {"cmd+shift+t",
       {"press_key command", "press_key shift", "click_key 't'", "release_key shift",
        "release_key command"}},
      {"ctrl + c", {"press_key control", "click_key 'c'", "release_key control"}},
      {"++ctrl+++c++", {"press_key control", "click_key 'c'", "release_key control"}},
      {"ctrl+shift+", {"press_key control", "click_key shift", "release_key control"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chord);
    EXPECT_THAT(press(c.chord), ElementsAreArray(c.events));
  }
}

TEST_F(KeyChord, RequiresAKey) {
  // Absent, empty, blank and separator-only chords all reduce to no parts, so they fail before any
  // event.
  for (std::optional<std::string> key :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{" \t"}, std::optional<std::string>{"+"},
        std::optional<std::string>{" + + "}}) {
    SCOPED_TRACE(key.value_or("<absent>"));
    EXPECT_THAT(press(key, "key is required for key action"), ElementsAre());
  }
}

TEST_F(KeyChord, AFailedPartLeavesNoKeyHeldOnceTheInputIsDiscarded) {
  // xyz is parsed only when its turn comes, after Command is down.
  EXPECT_THAT(press("cmd+xyz+t", "unsupported key: xyz"),
              ElementsAre("press_key command", "release_key command"));
  // Two keys are held when f13 fails, and both come back up, last pressed first.
  EXPECT_THAT(press("cmd+shift+f13", "unsupported key: f13"),
              ElementsAre("press_key command", "press_key shift", "release_key shift",
                          "release_key command"));
}

TEST_F(KeyChord, StopsAtTheFirstFacilityError) {
  // Even when the click fails, the control key that is already held is released.
  state().failures["click_key"] = {"keymap has no such key"};
  EXPECT_THAT(press("ctrl+c", "keymap has no such key"),
              ElementsAre("press_key control", "release_key control"));
  state().failures.clear();
  // The expected events show the control press succeeding and the alt press failing. The failed
  // press leaves no event, and delete is never reached.
  state().failures["press_key"] = {"press failed", 1};
  EXPECT_THAT(press("ctrl+alt+delete", "press failed"),
              ElementsAre("press_key control", "release_key control"));
}

}  // namespace
}  // namespace morva_runner::executor::computer::testing
