// The asset server's path rules: any request URL or path is answered with a
// status, a content type and headers, never a crash, and the answer's
// Content-Type header is its content type.
#include <cstddef>
#include <cstdint>

#include "assets/serve.hpp"
#include "fixture_site.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva_desktop::assets;
  const AssetTable& table = fixture_site();
  constexpr std::string_view origin = "morva://localhost";
  const auto text = morva_fuzz::text_of(data, size);
  for (const auto& answer : {serve_url(table, text, origin), serve_path(table, text, origin)}) {
    if (answer.status < 100 || answer.status > 599) morva_fuzz::broken("status out of range", text);
    bool typed = false;
    for (const auto& [name, value] : answer.headers)
      typed = typed || (name == "Content-Type" && value == answer.content_type);
    if (!typed) morva_fuzz::broken("Content-Type header differs from the content type", text);
  }
  (void)content_type_for(text, text);
  return 0;
}
