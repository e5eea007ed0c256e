// What a running application shows, read from the accessibility bus: its
// accessibles with their roles, names, texts, states and screen extents.
// The bus is a private one per test process (a session bus of its own, on
// which the accessibility bus is started on demand), so children given
// `bus_env()` are seen here and nowhere else.
#pragma once

#include <atspi/atspi-constants.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

struct Accessible {
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string name;
  std::string text;  // of its text interface, if it has one
  bool checked = false;
  bool focused = false;
  int x = 0, y = 0, width = 0, height = 0;  // screen pixels

  [[nodiscard]] int centre_x() const { return x + width / 2; }
  [[nodiscard]] int centre_y() const { return y + height / 2; }
};

// Environment entries that put a child on the private buses (started on
// first use; they end with the test process).
std::vector<std::string> bus_env();

// Every accessible of the application run by `pid` (or by a child of it: the
// web engine serves the page from its own process), in tree order; empty
// when it is not on the bus.
std::vector<Accessible> read_application(pid_t pid);

}  // namespace e2e
