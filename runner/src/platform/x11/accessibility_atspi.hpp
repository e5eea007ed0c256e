// The accessibility bus (AT-SPI 2 over D-Bus): the focused accessible of an
// application's active window, and what an accessible says about itself.
// Every call has a time-out; an application that lets one run out is left
// alone for a while, and a bus that cannot be reached is not tried again
// before `retry_after`, so a snapshot never waits on a hung peer for long.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morva_runner/platform/accessibility.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace morva_runner::platform::x11 {

// One accessible: the bus name of its application and its object path.
struct AtspiRef {
  std::string bus;
  std::string path;
};

// What was read of one accessible; a part that could not be read is absent.
struct AtspiRecord {
  std::optional<std::string> role_name;
  std::optional<std::uint64_t> states;  // bit n is AT-SPI state n
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::array<std::int32_t, 4>> extents;  // x, y, width, height in screen pixels
  std::optional<std::string> value;                    // the accessible's text
  // The current value of an accessible without text (a slider's position):
  // a number, which is no text for the snapshot.
  std::optional<double> number;
};

// The attribute `name` ("AXRole", "AXValue"...) of an accessible read as
// `record`: the one place where AT-SPI is mapped onto the snapshot's
// attributes. Positions are screen pixels minus `origin`.
[[nodiscard]] std::optional<AttributeValue> atspi_attribute(
    const AtspiRecord& record, std::string_view name, std::pair<std::int32_t, std::int32_t> origin);

struct AtspiFocus {
  AtspiRef window;
  AtspiRecord window_record;
  std::optional<AtspiRef> element;
  std::optional<AtspiRecord> element_record;
};

struct AtspiOptions {
  std::chrono::milliseconds call_timeout{300};
  // All the calls of one focus look-up together.
  std::chrono::milliseconds lookup_budget{600};
  std::chrono::seconds retry_after{30};
  std::chrono::seconds stalled_for{10};
  // Let the application search its tree for the focus (one round trip)
  // when it can; otherwise, or when false, the tree is walked.
  bool application_search = true;
  // The bus address; absent: $AT_SPI_BUS_ADDRESS, else asked of the
  // session bus.
  std::function<std::optional<std::string>()> address;
};

class AtspiBus {
 public:
  explicit AtspiBus(AtspiOptions options = {});
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  // The active window of the application run by `pid` and the accessible in
  // it that has the keyboard focus, both read (texts up to `text_chars`
  // characters); nothing when the bus cannot be reached, the application is
  // not on it or none of its windows is active.
  [[nodiscard]] std::optional<AtspiFocus> focus(std::int32_t pid, std::size_t text_chars);

  // How often a connection to the bus was tried.
  [[nodiscard]] int connection_attempts();

 private:
  using Clock = std::chrono::steady_clock;
  class Call;

  GDBusConnection* connection();
  void drop_connection();
  std::optional<std::string> find_application(Call& call, std::int32_t pid);
  std::pair<std::optional<AtspiRef>, std::optional<AtspiRef>> walk(Call& call,
                                                                   const AtspiRef& root);
  std::vector<AtspiRecord> read_records(Call& call, const std::vector<AtspiRef>& objects,
                                        std::size_t text_chars);

  AtspiOptions options_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
  std::optional<Clock::time_point> failed_at_;
  int attempts_ = 0;
  std::unordered_map<std::string, std::int32_t> pids_;          // bus name -> process
  std::unordered_map<std::string, Clock::time_point> stalled_;  // bus name -> when
};

}  // namespace morva_runner::platform::x11
