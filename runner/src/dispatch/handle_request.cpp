#include "morva_runner/dispatch/handle_request.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <string_view>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/executor/computer_gate.hpp"
#include "morva_runner/protocol/json.hpp"

namespace morva_runner::client {
namespace {

using protocol::Json;
using protocol::Response;
using Outcome = std::expected<Json, std::string>;

enum class Type {
  exec,
  read_file,
  read_file_bytes,
  write_file,
  write_file_bytes,
  list_files,
  find_files,
  search_in_files,
  pty_create,
  pty_input,
  pty_resize,
  pty_close,
  computer_status,
  computer_action,
};

constexpr std::array<std::pair<std::string_view, Type>, 14> kTypes{{
    {"exec", Type::exec},
    {"read_file", Type::read_file},
    {"read_file_bytes", Type::read_file_bytes},
    {"write_file", Type::write_file},
    {"write_file_bytes", Type::write_file_bytes},
    {"list_files", Type::list_files},
    {"find_files", Type::find_files},
    {"search_in_files", Type::search_in_files},
    {"pty_create", Type::pty_create},
    {"pty_input", Type::pty_input},
    {"pty_resize", Type::pty_resize},
    {"pty_close", Type::pty_close},
    {"computer_status", Type::computer_status},
    {"computer_action", Type::computer_action},
}};

std::optional<Type> match(std::string_view type) {
  for (const auto& [name, t] : kTypes)
    if (name == type) return t;
  return std::nullopt;
}

// The success payload built from the operation's value, or its error.
template <class T, class Build>
Outcome payload_or_error(std::expected<T, std::string> r, Build build) {
  if (!r) return std::unexpected(std::move(r.error()));
  return build(std::move(*r));
}

// An empty result object, or the operation's error.
Outcome empty_or_error(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return Json::object();
}

template <class T>
Json list_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(item);
    } else {
      out.push_back(protocol::to_json(item));
    }
  }
  return out;
}

// Reads the payload as `Record` and hands it to `op`, which gives the
// success payload or the operation's error text.
template <class Record, class Op>
runtime::Task<Outcome> with_payload(const Json& payload, Op op) {
  auto record = protocol::from_json<Record>(payload);
  if (!record) co_return std::unexpected(record.error());
  co_return co_await op(std::move(*record));
}

runtime::Task<Outcome> dispatch(Type type, const Services& s, const Json& payload) {
  namespace computer = executor::computer;
  using namespace protocol;
  const auto& ex = *s.executor;
  auto& pty = *s.pty;
  switch (type) {
    case Type::exec:
      co_return co_await with_payload<ExecPayload>(
          payload, [&](ExecPayload p) -> runtime::Task<Outcome> {
            co_return to_json(co_await ex.exec(std::move(p)));
          });
    case Type::read_file:
      co_return co_await with_payload<FilePayload>(
          payload, [&](FilePayload p) -> runtime::Task<Outcome> {
            co_return payload_or_error(ex.read_file(p.path), [](std::string text) {
              return to_json(FileResult{std::move(text), std::nullopt});
            });
          });
    case Type::read_file_bytes:
      co_return co_await with_payload<FilePayload>(
          payload, [&](FilePayload p) -> runtime::Task<Outcome> {
            co_return payload_or_error(ex.read_file_bytes(p.path), [](std::string data) {
              return to_json(FileResult{std::nullopt, std::move(data)});
            });
          });
    case Type::write_file:
      co_return co_await with_payload<FilePayload>(
          payload, [&](FilePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(ex.write_file(p.path, p.content.value_or("")));
          });
    case Type::write_file_bytes:
      co_return co_await with_payload<FilePayload>(
          payload, [&](FilePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(ex.write_file_bytes(p.path, p.data.value_or("")));
          });
    case Type::list_files:
      co_return co_await with_payload<ListFilesPayload>(
          payload, [&](ListFilesPayload p) -> runtime::Task<Outcome> {
            co_return payload_or_error(ex.list_files(p.path), [](const auto& v) {
              return Json{{"files", list_of(v)}};
            });
          });
    case Type::find_files:
      co_return co_await with_payload<FindFilesPayload>(
          payload, [&](FindFilesPayload p) -> runtime::Task<Outcome> {
            co_return payload_or_error(ex.find_files(p.root, p.pattern), [](const auto& v) {
              return Json{{"files", list_of(v)}};
            });
          });
    case Type::search_in_files:
      co_return co_await with_payload<SearchPayload>(
          payload, [&](SearchPayload p) -> runtime::Task<Outcome> {
            co_return payload_or_error(ex.search_in_files(p.root, p.pattern, p.include),
                                       [](const auto& v) {
                                         return Json{{"matches", list_of(v)}};
                                       });
          });
    case Type::pty_create:
      co_return co_await with_payload<PtyCreatePayload>(
          payload, [&](PtyCreatePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.create(std::move(p)));
          });
    case Type::pty_input:
      co_return co_await with_payload<PtyInputPayload>(
          payload, [&](PtyInputPayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.input(std::move(p)));
          });
    case Type::pty_resize:
      co_return co_await with_payload<PtyResizePayload>(
          payload, [&](PtyResizePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.resize(std::move(p)));
          });
    case Type::pty_close:
      co_return co_await with_payload<PtyClosePayload>(
          payload, [&](PtyClosePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.close(std::move(p.session_id)));
          });
    case Type::computer_status:
      co_return to_json(computer::computer_status_payload(*s.computer));
    case Type::computer_action:
      co_return co_await with_payload<ComputerActionPayload>(
          payload, [&](ComputerActionPayload p) -> runtime::Task<Outcome> {
            auto r = co_await computer::perform_action(*s.computer, std::move(p));
            co_return payload_or_error(std::move(r), [](const auto& v) { return to_json(v); });
          });
  }
  co_return std::unexpected("unknown request type");
}

}  // namespace

runtime::Task<Response> handle_request(const Services& services, const protocol::Request& request) {
  Response response;
  response.id = request.id;
  response.type = fmt::format("{}_result", request.type);
  const auto type = match(request.type);
  if (!type) {
    response.payload =
        protocol::to_json(protocol::ErrorPayload{"unknown request type: " + request.type});
    co_return response;
  }
  Outcome outcome = std::unexpected(std::string());
  try {
    outcome = co_await dispatch(*type, services, request.payload);
  } catch (const std::exception& e) {
    // No operation should throw; if one does, the service still gets its answer.
    outcome = std::unexpected(fmt::format("internal error: {}", e.what()));
  }
  response.success = outcome.has_value();
  try {
    response.payload =
        outcome ? std::move(*outcome) : protocol::to_json(protocol::ErrorPayload{outcome.error()});
  } catch (const std::exception&) {
    response.payload = nullptr;
  }
  co_return response;
}

}  // namespace morva_runner::client
