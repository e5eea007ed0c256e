// Fuzz target for the message reader and the payload readers. Besides "no
// crash, no exception", it checks that an accepted message reads back the
// same after writing, and agrees with an independent parser where both
// accept it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morva_runner/protocol/json.hpp"

namespace {

using namespace morva_runner::protocol;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "protocol fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool has_position(const std::string& error) {
  auto at = error.rfind(" at line ");
  return at != std::string::npos && at > 0 && error.find(" column ", at) != std::string::npos;
}

template <class T>
void read_record(const Json& payload) {
  auto record = from_json<T>(payload);
  if (!record && record.error().empty()) broken("empty record error", payload.dump());
}

void read_every_record(const Json& payload) {
  read_record<ExecPayload>(payload);
  read_record<FilePayload>(payload);
  read_record<ListFilesPayload>(payload);
  read_record<FindFilesPayload>(payload);
  read_record<SearchPayload>(payload);
  read_record<PtyCreatePayload>(payload);
  read_record<PtyInputPayload>(payload);
  read_record<PtyResizePayload>(payload);
  read_record<PtyClosePayload>(payload);
  read_record<ComputerActionPayload>(payload);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// The independent parser is the map-backed type, whose objects compare
// without regard to member order.
void check_against_independent_parser(std::string_view text, const Request& request) {
  using Other = nlohmann::json;
  Other other = Other::parse(text, nullptr, false);
  if (other.is_discarded()) return;  // e.g. an ignored member out of double range
  Other id, type, payload;
  if (other.is_object()) {
    id = other.value("id", Other(""));
    type = other["type"];
    payload = other.value("payload", Other());
  } else {
    id = other.size() > 0 ? other[0] : Other("");
    type = other[1];
    payload = other.size() > 2 ? other[2] : Other();
  }
  if (id != request.id || type != request.type || payload != Other(request.payload)) {
    broken("disagrees with the independent parser", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto request = parse_request(text);
    if (!request) {
      if (!has_position(request.error())) broken("error without position", request.error());
      // The payload readers get arbitrary values too.
      Json value = Json::parse(text, nullptr, false);
      if (!value.is_discarded()) read_every_record(value);
      return 0;
    }
    read_every_record(request->payload);
    check_against_independent_parser(text, *request);

    // Accepted text is valid UTF-8, so writing it back cannot fail.
    Json whole = {{"id", request->id}, {"type", request->type}, {"payload", request->payload}};
    std::string written = dump(whole);
    auto again = parse_request(written);
    if (!again) broken("written request not readable", again.error());
    if (!(*again == *request)) broken("written request reads differently", written);
  } catch (const std::exception& e) {
    broken("exception", e.what());
  }
  return 0;
}
