// The records the runner exchanges with the service: plain data. Reading and
// writing JSON is in protocol/json.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva_runner::protocol {

using Json = nlohmann::json;  // object keys kept in ascending byte order

// ---- read from the service ----

struct Request {
  std::string id;  // empty when absent
  std::string type;
  Json payload;  // null when absent
};

struct ExecPayload {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout;  // seconds
};

struct FilePayload {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> data;  // standard Base64
};

struct ListFilesPayload {
  std::string path;
};

struct FindFilesPayload {
  std::string root;
  std::string pattern;  // glob
};

struct SearchPayload {
  std::string root;
  std::string pattern;  // regular expression
  std::optional<std::string> include;  // glob
};

struct PtyCreatePayload {
  std::string session_id;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct PtyInputPayload {
  std::string session_id;
  std::string data;  // standard Base64
};

struct PtyResizePayload {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct PtyClosePayload {
  std::string session_id;
};

// ---- written to the service ----

struct ErrorPayload {
  std::string error;
};

struct Response {
  std::string id;
  std::string type;  // the request's type + "_result"
  bool success = false;
  Json payload;
};

struct ExecResult {
  std::int32_t exit_code = 0;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
};

struct FileResult {
  std::optional<std::string> content;
  std::optional<std::string> data;
};

struct FileInfoResult {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
};

struct SearchMatchResult {
  std::string file;
  std::uint64_t line = 0;  // 1-based
  std::string content;
};

struct PtyOutputPayload {
  std::string session_id;
  std::string data;  // standard Base64
};

struct PtyExitPayload {
  std::string session_id;
  std::int32_t exit_code = 0;
};

struct ComputerStatusPayload;  // computer_records.hpp

struct InfoPayload;  // defined after ComputerStatusPayload, in computer_records.hpp

}  // namespace morva_runner::protocol

#include "morva_runner/protocol/computer_records.hpp"
