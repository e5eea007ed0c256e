// The message a page posts for a call: any text gives an id (or null) and
// a call or a refusal text, never a crash or an escaping exception.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "page_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = morva_fuzz::text_of(data, size);
  const auto message = morva_shell::read_page_message(text);
  if (!message.call && message.call.error().empty()) morva_fuzz::broken("empty refusal", text);
  return 0;
}
