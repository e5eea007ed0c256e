/*
 * Keeps a process-wide filter of level directives and decides which log records pass it.
 * set_filter parses comma-separated text into a new filter and swaps it in under an exclusive
 * lock. enabled reads the filter under a shared lock, so other threads can keep logging while the
 * filter changes. Until set_filter runs, only errors pass. write formats one record and sends it
 * to standard error without consulting the filter.
 */
#include "morva_runner/log/log.hpp"

#include <fmt/chrono.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace morva_runner::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  // Compared with static_cast<int>(Level) in enabled; parse_level maps error through trace to 1
  // through 5.
  int level;           // 0: off
};

struct Filter {
  std::vector<Directive> directives;  // the longest matching target wins
};

std::shared_mutex g_mutex;
Filter g_filter{{Directive{"", static_cast<int>(Level::error)}}};

int parse_level(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  // -1 marks an unknown word, kept apart from "off", which is 0.
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  // Matches whole path segments, so prefix "net" covers "net" and "net::http" but not "network".
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

const char* level_name(Level l) {
  switch (l) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN ";
    case Level::info:
      return "INFO ";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "?";
}

}  // namespace

void set_filter(std::string_view text) {
  Filter f;
  bool any = false;
  // For example, "warn,net::http=debug" yields {"",2} and {"net::http",4}; an item whose level
  // after '=' is unknown is dropped.
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level for everything, or a target enabled fully.
      if (const int l = parse_level(item); l >= 0) {
        f.directives.push_back({"", l});
      } else {
        f.directives.push_back({std::string(item), static_cast<int>(Level::trace)});
      }
      any = true;
    } else if (const int l = parse_level(trim(item.substr(eq + 1))); l >= 0) {
      f.directives.push_back({std::string(trim(item.substr(0, eq))), l});
      any = true;
    }
  }
  // Only text with no usable item falls back to errors only; a filter made only of targeted
  // directives has no catch-all, so every other target ends at level 0, which is off.
  if (!any) f.directives.push_back({"", static_cast<int>(Level::error)});
  std::unique_lock lock(g_mutex);
  g_filter = std::move(f);
}

void init_from_env() {
  const char* v = std::getenv("MORVA_LOG");
  set_filter(v ? v : "");
}

bool enabled(Level level, std::string_view target) noexcept {
  std::shared_lock lock(g_mutex);
  // Starting at -1 lets the empty target (length 0) still win. With {"",1} and {"net",4}, a debug
  // record for "net::x" takes level 4 and passes.
  int best_len = -1, best_level = 0;
  for (const auto& d : g_filter.directives) {
    if (covers(d.target, target) && static_cast<int>(d.target.size()) > best_len) {
      best_len = static_cast<int>(d.target.size());
      best_level = d.level;
    }
  }
  return static_cast<int>(level) <= best_level;
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const auto line = fmt::format("[{:%Y-%m-%dT%H:%M:%S}Z {} {}] {}\n",
                                std::chrono::floor<std::chrono::seconds>(now), level_name(level),
                                target, message);
  // One write per record keeps lines from different threads whole.
  std::size_t off = 0;
  // Retries after partial writes; on an error or a zero return the rest of the record is dropped.
  while (off < line.size()) {
    const auto n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace morva_runner::log
