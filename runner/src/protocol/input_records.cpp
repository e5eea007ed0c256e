// The field tables of the input records and their readers.
#include <algorithm>
#include <limits>
#include <vector>

#include "morva_runner/protocol/json.hpp"
#include "morva_runner/protocol/record_reader.hpp"

namespace morva_runner::protocol {
namespace detail {
namespace {

template <class Int>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
}

// A JSON integer inside the width of Int; floating numbers are refused
// even when whole.
template <class Int>
Status read_integer(const Json& value, Int& out) {
  constexpr std::string_view expected = integer_name<Int>();
  bool fits = false;
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    fits = n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (fits) out = static_cast<Int>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    fits = n >= 0 ? static_cast<std::uint64_t>(n) <=
                        static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
                  : std::numeric_limits<Int>::is_signed &&
                        n >= static_cast<std::int64_t>(std::numeric_limits<Int>::min());
    if (fits) out = static_cast<Int>(n);
  } else {
    return std::unexpected(invalid_type(describe(value), expected));
  }
  if (!fits) return std::unexpected(invalid_value(describe(value), expected));
  return {};
}

}  // namespace

bool sorted_by_key(const Json::object_t& members) {
  return std::is_sorted(members.begin(), members.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<const Json::object_t::value_type*> members_by_key(const Json::object_t& members) {
  std::vector<const Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& member : members) order.push_back(&member);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  return order;
}

Status read_as(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(describe(value), "a string"));
  out = value.get_ref<const Json::string_t&>();
  return {};
}

Status read_as(const Json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(describe(value), "a boolean"));
  out = value.get<bool>();
  return {};
}

Status read_as(const Json& value, std::uint16_t& out) {
  return read_integer(value, out);
}
Status read_as(const Json& value, std::uint32_t& out) {
  return read_integer(value, out);
}
Status read_as(const Json& value, std::uint64_t& out) {
  return read_integer(value, out);
}
Status read_as(const Json& value, std::int32_t& out) {
  return read_integer(value, out);
}

Status read_as(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(describe(value), "a sequence"));
  const auto& elements = value.get_ref<const Json::array_t&>();
  out.clear();
  out.reserve(elements.size());
  for (const auto& element : elements) {
    if (auto status = read_as(element, out.emplace_back()); !status) return status;
  }
  return {};
}

Status read_as(const Json& value, Point& out) {
  constexpr std::string_view expected = "an array of length 2";
  if (!value.is_array()) return std::unexpected(invalid_type(describe(value), expected));
  const auto& elements = value.get_ref<const Json::array_t&>();
  std::uint32_t* parts[] = {&out.first, &out.second};
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= elements.size()) return std::unexpected(invalid_length(i, expected));
    if (auto status = read_as(elements[i], *parts[i]); !status) return status;
  }
  if (elements.size() > 2) {
    return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
  }
  return {};
}

template <>
struct RecordTable<ExecPayload> {
  using R = ExecPayload;
  static constexpr std::string_view name = "ExecPayload";
  static constexpr std::array fields{required<&R::command>("command"), optional<&R::cwd>("cwd"),
                                     optional<&R::timeout>("timeout")};
};

template <>
struct RecordTable<FilePayload> {
  using R = FilePayload;
  static constexpr std::string_view name = "FilePayload";
  static constexpr std::array fields{required<&R::path>("path"), optional<&R::content>("content"),
                                     optional<&R::data>("data")};
};

template <>
struct RecordTable<ListFilesPayload> {
  using R = ListFilesPayload;
  static constexpr std::string_view name = "ListFilesPayload";
  static constexpr std::array fields{required<&R::path>("path")};
};

template <>
struct RecordTable<FindFilesPayload> {
  using R = FindFilesPayload;
  static constexpr std::string_view name = "FindFilesPayload";
  static constexpr std::array fields{required<&R::root>("root"), required<&R::pattern>("pattern")};
};

template <>
struct RecordTable<SearchPayload> {
  using R = SearchPayload;
  static constexpr std::string_view name = "SearchPayload";
  static constexpr std::array fields{required<&R::root>("root"), required<&R::pattern>("pattern"),
                                     optional<&R::include>("include")};
};

template <>
struct RecordTable<PtyCreatePayload> {
  using R = PtyCreatePayload;
  static constexpr std::string_view name = "PtyCreatePayload";
  static constexpr std::array fields{required<&R::session_id>("session_id"),
                                     optional<&R::command>("command"), defaulted<&R::args>("args"),
                                     defaulted<&R::cols>("cols"), defaulted<&R::rows>("rows")};
};

template <>
struct RecordTable<PtyInputPayload> {
  using R = PtyInputPayload;
  static constexpr std::string_view name = "PtyInputPayload";
  static constexpr std::array fields{required<&R::session_id>("session_id"),
                                     required<&R::data>("data")};
};

template <>
struct RecordTable<PtyResizePayload> {
  using R = PtyResizePayload;
  static constexpr std::string_view name = "PtyResizePayload";
  static constexpr std::array fields{required<&R::session_id>("session_id"),
                                     required<&R::cols>("cols"), required<&R::rows>("rows")};
};

template <>
struct RecordTable<PtyClosePayload> {
  using R = PtyClosePayload;
  static constexpr std::string_view name = "PtyClosePayload";
  static constexpr std::array fields{required<&R::session_id>("session_id")};
};

template <>
struct RecordTable<ComputerActionPayload> {
  using R = ComputerActionPayload;
  static constexpr std::string_view name = "ComputerActionPayload";
  static constexpr std::array fields{required<&R::action>("action"),
                                     optional<&R::display_id>("display_id"),
                                     optional<&R::coordinate>("coordinate"),
                                     optional<&R::coordinate2>("coordinate2"),
                                     optional<&R::text>("text"),
                                     optional<&R::key>("key"),
                                     optional<&R::scroll_x>("scroll_x"),
                                     optional<&R::scroll_y>("scroll_y"),
                                     optional<&R::duration_ms>("duration_ms"),
                                     optional<&R::button>("button")};
};

}  // namespace detail

template <class T>
std::expected<T, std::string> from_json(const Json& value) {
  try {
    return detail::read_record<T>(value);
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return std::unexpected(std::string(e.what()));
  }
}

template std::expected<ExecPayload, std::string> from_json<ExecPayload>(const Json&);
template std::expected<FilePayload, std::string> from_json<FilePayload>(const Json&);
template std::expected<ListFilesPayload, std::string> from_json<ListFilesPayload>(const Json&);
template std::expected<FindFilesPayload, std::string> from_json<FindFilesPayload>(const Json&);
template std::expected<SearchPayload, std::string> from_json<SearchPayload>(const Json&);
template std::expected<PtyCreatePayload, std::string> from_json<PtyCreatePayload>(const Json&);
template std::expected<PtyInputPayload, std::string> from_json<PtyInputPayload>(const Json&);
template std::expected<PtyResizePayload, std::string> from_json<PtyResizePayload>(const Json&);
template std::expected<PtyClosePayload, std::string> from_json<PtyClosePayload>(const Json&);
template std::expected<ComputerActionPayload, std::string> from_json<ComputerActionPayload>(
    const Json&);

}  // namespace morva_runner::protocol
