// Helpers shared by the reader tests.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "morva_runner/protocol/json.hpp"

namespace morva_runner::protocol::testing {

// The message of a refused request without its position, after checking
// that the position is there in the promised form.
inline std::string request_error(std::string_view text) {
  auto request = parse_request(text);
  if (request) return "(accepted)";
  static const std::regex position(R"((.*) at line [1-9][0-9]* column [1-9][0-9]*)");
  std::smatch match;
  const std::string& error = request.error();
  if (!std::regex_match(error, match, position)) return "(no position) " + error;
  return match[1];
}

// The error of reading T from JSON text, or "(accepted)".
template <class T>
std::string record_error(std::string_view json) {
  auto record = from_json<T>(Json::parse(json));
  return record ? "(accepted)" : record.error();
}

}  // namespace morva_runner::protocol::testing
