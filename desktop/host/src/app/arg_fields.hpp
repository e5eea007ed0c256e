// Host command arguments read by the runner's field tables: each command's
// record names its keys once, with their kinds; keys are read in table
// order, so the first failing key in that order is the one reported.
#pragma once

#include <expected>
#include <morva_runner/protocol/json.hpp>
#include <morva_runner/protocol/record_reader.hpp>
#include <span>
#include <string>

#include "app/command_args.hpp"

namespace morva_desktop::app::arg_fields {

namespace detail = morva_runner::protocol::detail;
using detail::optional;
using detail::required;
template <class Record>
using Field = detail::Field<Record>;

template <class Record>
std::expected<void, std::string> read_field(const CommandArgs& args, const Field<Record>& field,
                                            Record& out) {
  auto value = args.lookup(field.name, field.kind != detail::FieldKind::required);
  if (!value) return std::unexpected(value.error());
  if (!*value) return {};
  if (auto read = field.read(**value, out); !read)
    return std::unexpected(args.fail(field.name, read.error()));
  return {};
}

template <class Record, std::size_t N>
std::expected<Record, std::string> read_args(const CommandArgs& args,
                                             const std::array<Field<Record>, N>& fields) {
  Record out{};
  for (const auto& field : fields)
    if (auto done = read_field(args, field, out); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace morva_desktop::app::arg_fields
