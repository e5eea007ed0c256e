// minisign keys and signatures: the input is tried as the Base64 setting
// as it is, and Base64-encoded so that the file readers behind the decoder
// see arbitrary bytes too. A key and a signature read from the same bytes
// are checked against each other and a short message: refused or not,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <morva_runner/util/base64.hpp>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = morva_shell::updater::minisign;
  const auto text = morva_fuzz::text_of(data, size);
  const auto encoded = morva_runner::util::base64_encode(text);
  for (const std::string_view input : {text, std::string_view(encoded)}) {
    const auto key = minisign::parse_public_key(input);
    const auto sig = minisign::parse_signature(input);
    if (key) (void)minisign::key_id_text(key->key_id);
    if (key && sig) {
      const unsigned char message[] = {'m'};
      (void)minisign::verify(*key, *sig, message);
    }
  }
  return 0;
}
