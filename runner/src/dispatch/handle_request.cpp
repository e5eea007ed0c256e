#include "morva_runner/dispatch/handle_request.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <string_view>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/protocol/json.hpp"
#include "morva_runner/runtime/runtime.hpp"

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
Outcome with_payload(const Json& payload, Op op) {
  auto record = protocol::from_json<Record>(payload);
  if (!record) return std::unexpected(record.error());
  return op(std::move(*record));
}

template <class Record, class Op>
runtime::Task<Outcome> with_payload_async(const Json& payload, Op op) {
  auto record = protocol::from_json<Record>(payload);
  if (!record) co_return std::unexpected(record.error());
  co_return co_await op(std::move(*record));
}

bool runs_blocking(Type type) {
  switch (type) {
    case Type::exec:
    case Type::pty_create:
    case Type::pty_input:
    case Type::pty_resize:
    case Type::pty_close:
      return false;
    default:
      return true;
  }
}

// The computer-use gate, on a thread that may block: a fresh probe, then
// the action.
Outcome computer_action(executor::platform::ComputerPlatform& platform,
                        const protocol::ComputerActionPayload& p) {
  namespace computer = executor::computer;
  const auto status = computer::computer_use_status(platform);
  if (!status.supported)
    return std::unexpected(status.reason.value_or("computer use is not available on this host"));
  try {
    return payload_or_error(computer::perform_action_blocking(platform, p),
                            [](const auto& v) { return protocol::to_json(v); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("computer action task failed: {}", e.what()));
  }
}

// File operations, searches and computer use: they run to their end on the
// calling thread.
Outcome dispatch_blocking(Type type, const Services& s, const Json& payload) {
  using namespace protocol;
  const auto& ex = *s.executor;
  switch (type) {
    case Type::read_file:
      return with_payload<FilePayload>(payload, [&](FilePayload p) {
        return payload_or_error(ex.read_file(p.path), [](std::string text) {
          return to_json(FileResult{std::move(text), std::nullopt});
        });
      });
    case Type::read_file_bytes:
      return with_payload<FilePayload>(payload, [&](FilePayload p) {
        return payload_or_error(ex.read_file_bytes(p.path), [](std::string data) {
          return to_json(FileResult{std::nullopt, std::move(data)});
        });
      });
    case Type::write_file:
      return with_payload<FilePayload>(payload, [&](FilePayload p) {
        return empty_or_error(ex.write_file(p.path, p.content.value_or("")));
      });
    case Type::write_file_bytes:
      return with_payload<FilePayload>(payload, [&](FilePayload p) {
        return empty_or_error(ex.write_file_bytes(p.path, p.data.value_or("")));
      });
    case Type::list_files:
      return with_payload<ListFilesPayload>(payload, [&](ListFilesPayload p) {
        return payload_or_error(ex.list_files(p.path), [](const auto& v) {
          return Json{{"files", list_of(v)}};
        });
      });
    case Type::find_files:
      return with_payload<FindFilesPayload>(payload, [&](FindFilesPayload p) {
        return payload_or_error(ex.find_files(p.root, p.pattern), [](const auto& v) {
          return Json{{"files", list_of(v)}};
        });
      });
    case Type::search_in_files:
      return with_payload<SearchPayload>(payload, [&](SearchPayload p) {
        return payload_or_error(ex.search_in_files(p.root, p.pattern, p.include),
                                [](const auto& v) {
                                  return Json{{"matches", list_of(v)}};
                                });
      });
    case Type::computer_status:
      return to_json(executor::computer::computer_status_payload(*s.computer));
    case Type::computer_action:
      return with_payload<ComputerActionPayload>(
          payload, [&](ComputerActionPayload p) { return computer_action(*s.computer, p); });
    default:
      return std::unexpected("unknown request type");
  }
}

// Commands and terminals: they suspend while they wait.
runtime::Task<Outcome> dispatch_async(Type type, const Services& s, const Json& payload) {
  using namespace protocol;
  const auto& ex = *s.executor;
  auto& pty = *s.pty;
  switch (type) {
    case Type::exec:
      co_return co_await with_payload_async<ExecPayload>(
          payload, [&](ExecPayload p) -> runtime::Task<Outcome> {
            co_return to_json(co_await ex.exec(std::move(p)));
          });
    case Type::pty_create:
      co_return co_await with_payload_async<PtyCreatePayload>(
          payload, [&](PtyCreatePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.create(std::move(p)));
          });
    case Type::pty_input:
      co_return co_await with_payload_async<PtyInputPayload>(
          payload, [&](PtyInputPayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.input(std::move(p)));
          });
    case Type::pty_resize:
      co_return co_await with_payload_async<PtyResizePayload>(
          payload, [&](PtyResizePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.resize(std::move(p)));
          });
    case Type::pty_close:
      co_return co_await with_payload_async<PtyClosePayload>(
          payload, [&](PtyClosePayload p) -> runtime::Task<Outcome> {
            co_return empty_or_error(co_await pty.close(std::move(p.session_id)));
          });
    default:
      co_return std::unexpected("unknown request type");
  }
}

Response response_to(const protocol::Request& request) {
  Response response;
  response.id = request.id;
  response.type = fmt::format("{}_result", request.type);
  return response;
}

Response unknown_type(Response response, const protocol::Request& request) {
  response.payload =
      protocol::to_json(protocol::ErrorPayload{"unknown request type: " + request.type});
  return response;
}

// The outcome as the response's `success` and `payload`.
Response finish(Response response, Outcome outcome) {
  response.success = outcome.has_value();
  try {
    response.payload =
        outcome ? std::move(*outcome) : protocol::to_json(protocol::ErrorPayload{outcome.error()});
  } catch (const std::exception&) {
    response.payload = nullptr;
  }
  return response;
}

// No operation should throw; if one does, the service still gets its answer.
Outcome internal_error(const std::exception& e) {
  return std::unexpected(fmt::format("internal error: {}", e.what()));
}

}  // namespace

Placement placement_of(std::string_view type) {
  const auto t = match(type);
  if (!t) return Placement::inline_;
  if (runs_blocking(*t)) return Placement::blocking;
  return *t == Type::pty_input || *t == Type::pty_resize ? Placement::inline_ : Placement::worker;
}

Response handle_request_blocking(const Services& services, const protocol::Request& request) {
  Response response = response_to(request);
  const auto type = match(request.type);
  if (!type) return unknown_type(std::move(response), request);
  Outcome outcome = std::unexpected(std::string());
  try {
    outcome = dispatch_blocking(*type, services, request.payload);
  } catch (const std::exception& e) {
    outcome = internal_error(e);
  }
  return finish(std::move(response), std::move(outcome));
}

runtime::Task<Response> handle_request(const Services& services, const protocol::Request& request) {
  const auto type = match(request.type);
  if (!type) co_return unknown_type(response_to(request), request);
  if (runs_blocking(*type)) {
    auto job = [&] { return handle_request_blocking(services, request); };
    co_return co_await runtime::spawn_blocking(std::move(job));
  }
  Response response = response_to(request);
  Outcome outcome = std::unexpected(std::string());
  try {
    outcome = co_await dispatch_async(*type, services, request.payload);
  } catch (const std::exception& e) {
    outcome = internal_error(e);
  }
  co_return finish(std::move(response), std::move(outcome));
}

}  // namespace morva_runner::client
