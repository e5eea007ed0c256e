// One reader for every input record, driven by the record's field table:
// object form by key (members visited in ascending key order), array form by
// position, with the field kinds required, optional and defaulted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "morva_runner/protocol/error_text.hpp"
#include "morva_runner/protocol/records.hpp"

namespace morva_runner::protocol::detail {

using Status = std::expected<void, std::string>;

// ---- type rules ----

Status read_as(const Json& value, std::string& out);
Status read_as(const Json& value, bool& out);
Status read_as(const Json& value, std::uint16_t& out);
Status read_as(const Json& value, std::uint32_t& out);
Status read_as(const Json& value, std::uint64_t& out);
Status read_as(const Json& value, std::int32_t& out);
Status read_as(const Json& value, std::vector<std::string>& out);
Status read_as(const Json& value, Point& out);

template <class T>
Status read_as(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto status = read_as(value, inner); !status) return status;
  out = std::move(inner);
  return {};
}

// ---- field tables ----

enum class FieldKind { required, optional, defaulted };

template <class Record>
struct Field {
  std::string_view name;
  FieldKind kind;
  Status (*read)(const Json&, Record&);
};

template <auto Member>
struct MemberOf;
template <class R, class M, M R::*Member>
struct MemberOf<Member> {
  using Record = R;
  using Type = M;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <auto Member, FieldKind Kind>
constexpr Field<typename MemberOf<Member>::Record> make_field(std::string_view name) {
  using Record = typename MemberOf<Member>::Record;
  static_assert(is_optional_v<typename MemberOf<Member>::Type> == (Kind == FieldKind::optional),
                "optional fields, and only they, are held in std::optional");
  return {name, Kind,
          [](const Json& value, Record& record) { return read_as(value, record.*Member); }};
}

template <auto Member>
constexpr auto required(std::string_view name) {
  return make_field<Member, FieldKind::required>(name);
}
template <auto Member>
constexpr auto optional(std::string_view name) {
  return make_field<Member, FieldKind::optional>(name);
}
// Takes the member's initial value when absent.
template <auto Member>
constexpr auto defaulted(std::string_view name) {
  return make_field<Member, FieldKind::defaulted>(name);
}

// The members in ascending key order, which decides which error is reported
// first. The text reader stores them so, and they are walked as they stand;
// a value built in code may not be, and only its members are sorted first.
bool sorted_by_key(const Json::object_t& members);
std::vector<const Json::object_t::value_type*> members_by_key(const Json::object_t& members);

// Calls `visit` on each member in ascending key order, up to its first error.
template <class Visit>
Status for_each_member_by_key(const Json::object_t& members, Visit&& visit) {
  if (sorted_by_key(members)) {
    for (const auto& member : members) {
      if (auto status = visit(member); !status) return status;
    }
    return {};
  }
  for (const auto* member : members_by_key(members)) {
    if (auto status = visit(*member); !status) return status;
  }
  return {};
}

// Specialised for each input record: `name` (without "struct ") and
// `fields` in declaration order.
template <class Record>
struct RecordTable;

template <class Record>
std::expected<Record, std::string> read_record(const Json& value) {
  constexpr auto& fields = RecordTable<Record>::fields;
  constexpr std::string_view name = RecordTable<Record>::name;
  static_assert(fields.size() <= 32);
  Record record{};
  if (value.is_object()) {
    std::uint32_t present = 0;
    auto read_member = [&](const Json::object_t::value_type& entry) -> Status {
      const auto& [key, member] = entry;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        present |= std::uint32_t{1} << i;
        return fields[i].read(member, record);
      }
      return {};
    };
    if (auto status = for_each_member_by_key(value.get_ref<const Json::object_t&>(), read_member);
        !status) {
      return std::unexpected(std::move(status).error());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].kind == FieldKind::required && (present & (std::uint32_t{1} << i)) == 0) {
        return std::unexpected(missing_field(fields[i].name));
      }
    }
    return record;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= elements.size()) {
        if (fields[i].kind != FieldKind::required) continue;
        return std::unexpected(invalid_length(i, record_with_elements(name, fields.size())));
      }
      if (auto status = fields[i].read(elements[i], record); !status) {
        return std::unexpected(std::move(status).error());
      }
    }
    if (elements.size() > fields.size()) {
      return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    }
    return record;
  }
  return std::unexpected(invalid_type(describe(value), "struct " + std::string(name)));
}

}  // namespace morva_runner::protocol::detail
