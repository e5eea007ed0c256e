/*
 * Checks how the log filter decides what is enabled. An empty filter passes errors but not
 * warnings, and a bare level sets the default. A `target=level` entry covers that target and its
 * `::` children but not a longer name such as `ptyx`, and `off` silences a target.
 */
#include "morva_runner/log/log.hpp"

#include <gtest/gtest.h>

TEST(LogFilter, LongestTargetPrefixWins) {
  using namespace morva_runner::log;
  set_filter("");
  EXPECT_TRUE(enabled(Level::error, "morva_runner::client"));
  EXPECT_FALSE(enabled(Level::warn, "morva_runner::client"));
  set_filter("warn,morva_runner::executor::pty=info,morva_desktop=off");
  EXPECT_TRUE(enabled(Level::info, "morva_runner::executor::pty"));
  EXPECT_TRUE(enabled(Level::info, "morva_runner::executor::pty::reader"));
  EXPECT_FALSE(enabled(Level::info, "morva_runner::executor::ptyx"));
  EXPECT_TRUE(enabled(Level::warn, "morva_runner::client"));
  EXPECT_FALSE(enabled(Level::error, "morva_desktop::runner"));
  set_filter("morva_runner");
  EXPECT_TRUE(enabled(Level::debug, "morva_runner::client"));
  // Once a filter names targets, the others are off.
  EXPECT_FALSE(enabled(Level::error, "other"));
  // Restores the empty filter, because set_filter changes state that later tests in this process
  // would otherwise inherit.
  set_filter("");
}
