// The records the runner exchanges with the service: plain data. Reading and
// writing JSON is in protocol/json.hpp.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace morva_runner::protocol {

// Objects keep their members in insertion order: the writers insert keys in
// ascending byte order and the reader sorts what it reads the same way.
using Json = nlohmann::ordered_json;

// ---- read from the service ----

struct Request {
  std::string id;  // empty when absent
  std::string type;
  Json payload;  // null when absent
  bool operator==(const Request&) const = default;
};

struct ExecPayload {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout;  // seconds
  bool operator==(const ExecPayload&) const = default;
};

struct FilePayload {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> data;  // standard Base64
  bool operator==(const FilePayload&) const = default;
};

struct ListFilesPayload {
  std::string path;
  bool operator==(const ListFilesPayload&) const = default;
};

struct FindFilesPayload {
  std::string root;
  std::string pattern;  // glob
  bool operator==(const FindFilesPayload&) const = default;
};

struct SearchPayload {
  std::string root;
  std::string pattern;                 // regular expression
  std::optional<std::string> include;  // glob
  bool operator==(const SearchPayload&) const = default;
};

struct PtyCreatePayload {
  std::string session_id;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const PtyCreatePayload&) const = default;
};

struct PtyInputPayload {
  std::string session_id;
  std::string data;  // standard Base64
  bool operator==(const PtyInputPayload&) const = default;
};

struct PtyResizePayload {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const PtyResizePayload&) const = default;
};

struct PtyClosePayload {
  std::string session_id;
  bool operator==(const PtyClosePayload&) const = default;
};

// ---- written to the service ----

struct ErrorPayload {
  std::string error;
  bool operator==(const ErrorPayload&) const = default;
};

struct Response {
  std::string id;
  std::string type;  // the request's type + "_result"
  bool success = false;
  Json payload;
  bool operator==(const Response&) const = default;
};

struct ExecResult {
  std::int32_t exit_code = 0;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  bool operator==(const ExecResult&) const = default;
};

struct FileResult {
  std::optional<std::string> content;
  std::optional<std::string> data;
  bool operator==(const FileResult&) const = default;
};

struct FileInfoResult {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  bool operator==(const FileInfoResult&) const = default;
};

struct SearchMatchResult {
  std::string file;
  std::uint64_t line = 0;  // 1-based
  std::string content;
  bool operator==(const SearchMatchResult&) const = default;
};

struct PtyOutputPayload {
  std::string session_id;
  std::string data;  // standard Base64
  bool operator==(const PtyOutputPayload&) const = default;
};

struct PtyExitPayload {
  std::string session_id;
  std::int32_t exit_code = 0;
  bool operator==(const PtyExitPayload&) const = default;
};

struct ComputerStatusPayload;  // computer_records.hpp

struct InfoPayload;  // defined after ComputerStatusPayload, in computer_records.hpp

}  // namespace morva_runner::protocol

#include "morva_runner/protocol/computer_records.hpp"
