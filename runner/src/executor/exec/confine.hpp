// Confinement to the working directory (internal). A request path is
// resolved to a link-free form without ".." below the canonical working
// directory, and that form is opened relative to a descriptor of the
// directory with links refused, so nothing swapped in after the check is
// followed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "morva_runner/runtime/fd.hpp"

namespace morva_runner::executor::detail {

struct Root {
  std::string work_dir;   // as configured
  std::string canonical;  // work_dir made canonical (work_dir when that failed)
  runtime::UniqueFd fd;   // O_PATH descriptor of it; invalid when it cannot be opened

  explicit Root(std::string dir);
  // What `rel` is relative to: the descriptor, or the current directory
  // when there is none (then `rel` is absolute).
  [[nodiscard]] int base() const noexcept;
};

struct Resolved {
  std::string answer;     // what resolve_path returns: the candidate, or the normalised form
  std::string rel;        // the link-free form, relative to root.base()
  bool via_link = false;  // the last component is a dangling link; rel is its target
};

// The confinement rules on a request path; the error is the "outside" text.
// A form normalised below a missing name is resolved again until it is
// stable, so "missing/../link/x" is checked where it really leads.
[[nodiscard]] std::expected<Resolved, std::string> resolve(const Root& root, std::string_view path);

// openat2 below `base` with every link refused (and, below a descriptor,
// no step above it): -1 with errno on failure. Always close-on-exec.
[[nodiscard]] int open_beneath(int base, const char* rel, int flags, mode_t mode = 0) noexcept;

// A refused or failed open: `outside` holds the refusal text, else `err`
// the errno.
struct OpenError {
  std::string outside;
  int err = 0;
  // `step`, ": " and the system's text (the text alone without a step), or
  // the refusal unchanged.
  [[nodiscard]] std::string text(std::string_view step = {}) const;
};

// Opens what `path` names inside the working directory. A path with no ".."
// is tried as it stands first (no link on the way means it is inside and
// already canonical); otherwise, or when a link is met, it is resolved by
// the rules and its link-free form opened. `where` gets the form tried.
[[nodiscard]] std::expected<runtime::UniqueFd, OpenError> open_confined(const Root& root,
                                                                        std::string_view path,
                                                                        int flags, mode_t mode = 0,
                                                                        Resolved* where = nullptr);

}  // namespace morva_runner::executor::detail
