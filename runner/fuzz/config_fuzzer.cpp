// The configuration file reader: any bytes are read or refused, never a
// crash, and a second read of the same bytes gives the same values (memory
// the reader never set would differ).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "morva_runner/config/config.hpp"
#include "morva_runner/util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morva_runner::config::parse_config_file;
  const std::string text(morva_fuzz::text_of(data, size));
  const auto first = parse_config_file(text);
  const auto second = parse_config_file(text);
  if (first.has_value() != second.has_value()) morva_fuzz::broken("two reads disagree", text);
  if (!first) return 0;
  if (first->token != second->token || first->url != second->url ||
      first->work_dir != second->work_dir || first->keep_awake != second->keep_awake)
    morva_fuzz::broken("two reads give different values", text);
  if (text.find('\0') != std::string::npos || !morva_runner::util::is_valid_utf8(text))
    morva_fuzz::broken("a file with a NUL or not UTF-8 was accepted", text);
  return 0;
}
