/*
 * Tests that the console line functions print two spaces, an icon, a space and the text. The icon
 * is wrapped in a colour escape only when standard error is a terminal. Each test redirects
 * descriptor 2 around the call and compares the bytes captured.
 */
#include "morva_runner/ui/ui.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace ui = morva_runner::ui;

namespace {

// Points file descriptor 2 at a temporary file or at a raw terminal while
// `body` runs and returns what arrived there.
std::string capture_stderr(bool terminal, const std::function<void()>& body) {
  // Flushed first so that earlier buffered output does not land in the capture, and again after
  // body so that its output does.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  int reader = -1, target = -1;
  if (terminal) {
    int master = -1, slave = -1;
    // A pseudo-terminal makes descriptor 2 a terminal for the code under test, and the master end
    // reads what was written to the slave.
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);  // no "\n" -> "\r\n" on the way through
    ::tcsetattr(slave, TCSANOW, &t);
    reader = master;
    target = slave;
  } else {
    // The file is unlinked at once, and the separate read descriptor still reads it from the start
    // after body has written.
    char path[] = "/tmp/morva-ui-XXXXXX";
    target = ::mkstemp(path);
    reader = ::open(path, O_RDONLY);
    ::unlink(path);
  }
  ::dup2(target, STDERR_FILENO);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(target);
  std::string out;
  // A drained master would block, so it is made non-blocking and the loop ends when read returns
  // -1. For the file, the loop ends at end of file.
  if (terminal) ::fcntl(reader, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(reader);
  return out;
}

// One row per console function: a name for traces, the function, and the icon and colour escape it
// must print.
struct Kind {
  const char* name;
  void (*print)(std::string_view);
  const char* icon;
  const char* colour;
};
const Kind kKinds[] = {
    {"info", ui::info, "\u25CF", "\x1b[36m"},
    {"warn", ui::warn, "\u25B2", "\x1b[33m"},
    {"error", ui::error, "\u2716", "\x1b[31m"},
    {"success", ui::success, "\u2714", "\x1b[32m"},
};

TEST(ConsoleLines, PlainWhenStandardErrorIsAFile) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(capture_stderr(false, [&] { k.print("Reconnecting..."); }),
              std::string("  ") + k.icon + " Reconnecting...\n");
    // An empty message still gets the icon and its trailing space.
    EXPECT_EQ(capture_stderr(false, [&] { k.print(""); }), std::string("  ") + k.icon + " \n");
  }
  // The greeting line carries no escape anywhere, its dim part included.
  EXPECT_EQ(capture_stderr(false, [] { ui::success("Connected " + ui::dim("(runner r1)")); }),
            "  \u2714 Connected (runner r1)\n");
}

TEST(ConsoleLines, ColouredIconOnATerminal) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(capture_stderr(true, [&] { k.print("msg"); }),
              std::string("  ") + k.colour + k.icon + "\x1b[0m msg\n");
  }
  EXPECT_EQ(capture_stderr(true, [] { ui::success("Connected " + ui::dim("(runner r1)")); }),
            "  \x1b[32m\u2714\x1b[0m Connected \x1b[2m(runner r1)\x1b[0m\n");
}

// Whether to style is decided on each call from where descriptor 2 points, so the same call gives
// escapes on a terminal and plain text on a file.
TEST(ConsoleLines, StyledAsksEachTime) {
  std::string on_terminal, on_file;
  capture_stderr(true, [&] { on_terminal = ui::styled("\x1b[1m", "bold"); });
  capture_stderr(false, [&] { on_file = ui::styled("\x1b[1m", "bold"); });
  EXPECT_EQ(on_terminal, "\x1b[1mbold\x1b[0m");
  EXPECT_EQ(on_file, "bold");
}

}  // namespace
