// The message a page posts for a call: any text gives an id (or null) and
// a call or a refusal text, never a crash or an escaping exception. A
// "bytes" body that is accepted holds exactly the numbers the page sent.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_check.hpp"
#include "page_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morva_shell::Bytes;
  using morva_shell::Json;
  const auto text = morva_fuzz::text_of(data, size);
  const auto message = morva_shell::read_page_message(text);
  if (!message.call) {
    if (message.call.error().empty()) morva_fuzz::broken("empty refusal", text);
    return 0;
  }
  const auto* bytes = std::get_if<Bytes>(&message.call->body);
  if (!bytes) return 0;
  const Json sent = Json::parse(text)["bytes"];
  if (sent.size() != bytes->size()) morva_fuzz::broken("bytes lost or added", text);
  for (std::size_t i = 0; i < bytes->size(); ++i)
    if (!sent[i].is_number_unsigned() || sent[i].get<std::uint64_t>() != (*bytes)[i])
      morva_fuzz::broken("a byte differs from the number sent", text);
  return 0;
}
