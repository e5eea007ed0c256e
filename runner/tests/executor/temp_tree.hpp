// A scratch directory tree for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "morva_runner/executor/executor.hpp"

namespace morva_test {

// Owns a fresh directory under the system temp directory, created by mkdtemp, and removes it with
// everything in it on destruction. Copying is deleted so only one object removes it. All helpers
// take paths relative to the base.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morva-exec-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  [[nodiscard]] const std::filesystem::path& base() const { return base_; }
  [[nodiscard]] std::filesystem::path at(const std::string& rel) const { return base_ / rel; }

  void dir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
  // Parent directories are made first. The binary stream writes CR and every other byte as given,
  // and an existing file is overwritten.
  void file(const std::string& rel, std::string_view content = {}) const {
    std::filesystem::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(at(rel).parent_path());
    // The target is stored as given, so a relative target such as "../elsewhere" resolves from the
    // link's own directory.
    std::filesystem::create_symlink(target, at(rel));
  }
  [[nodiscard]] std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  [[nodiscard]] bool exists(const std::string& rel) const {
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return std::filesystem::symlink_status(at(rel)).type() != std::filesystem::file_type::not_found;
  }

 private:
  std::filesystem::path base_;
};

// A test whose working directory is a fresh tree.
class InTree : public ::testing::Test {
 protected:
  // t is declared before work and ex, so the tree exists before canonical resolves its path and
  // the executor is rooted there.
  InTree() : work(std::filesystem::canonical(t.base()).string()), ex(work) {}
  TempTree t;
  std::string work;
  morva_runner::executor::Executor ex;
};

}  // namespace morva_test
