// What every fuzz target does when an invariant breaks: say which, with the
// offending text escaped, and abort so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace morva_fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail) {
  std::string shown;
  for (const char c : detail) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      shown += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      shown += hex;
    }
  }
  std::fprintf(stderr, "fuzz invariant broken: %s: %s\n", what, shown.c_str());
  std::abort();
}

inline std::string_view text_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace morva_fuzz
