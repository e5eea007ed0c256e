// The computer-use actions' table, as far as others need it.
#pragma once

#include <cstdint>
#include <string_view>

namespace morva_runner::executor::computer {

// How long the desktop is given to settle after the action before it is
// observed; 0 for actions that change nothing and for unknown names.
[[nodiscard]] std::uint64_t settle_delay_ms(std::string_view action) noexcept;

}  // namespace morva_runner::executor::computer
