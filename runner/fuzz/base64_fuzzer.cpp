// Base64: only canonical text decodes, so a decoded text encodes back to
// itself; any bytes encode and decode back.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "morva_runner/util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva_runner::util;
  const auto text = morva_fuzz::text_of(data, size);
  if (const auto bytes = base64_decode(text)) {
    if (base64_encode(*bytes) != text) morva_fuzz::broken("decoded text encodes differently", text);
  } else if (bytes.error().empty()) {
    morva_fuzz::broken("empty error", text);
  }
  const auto round = base64_decode(base64_encode(text));
  if (!round || *round != text) morva_fuzz::broken("encoded bytes do not decode back", text);
  return 0;
}
