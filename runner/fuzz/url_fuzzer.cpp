// The server URL: any text is parsed or refused; a parsed URL parses again
// to itself (so what is dialed is what was shown), and what is dialed is a
// host without the characters that end an authority.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "morva_runner/client/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva_runner::client;
  const auto text = morva_fuzz::text_of(data, size);
  const auto url = url_with_token(text, "t");
  if (!url) {
    if (url.error().empty()) morva_fuzz::broken("empty error", text);
    return 0;
  }
  // Parsed again, the URL is unchanged but for the second pair.
  const auto hash = url->find('#');
  const std::string want =
      url->substr(0, hash) + "&token=u" + (hash == std::string::npos ? "" : url->substr(hash));
  const auto again = url_with_token(*url, "u");
  if (!again) morva_fuzz::broken("the parsed URL does not parse again", *url);
  if (*again != want)
    morva_fuzz::broken("the parsed URL parses differently", *url + " -> " + *again);

  const auto target = dial_target(*url);
  if (!target) return 0;  // a scheme that is not dialed
  if (target->host.empty()) morva_fuzz::broken("empty host dialed", *url);
  for (const char c : target->host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F ||
        std::string_view("#%/<>?@[\\]^|").find(c) != std::string_view::npos)
      morva_fuzz::broken("dialed host holds a character that ends or escapes a host", *url);
  }
  if (target->target.empty() || target->target.front() != '/')
    morva_fuzz::broken("request target without a leading slash", *url);
  return 0;
}
