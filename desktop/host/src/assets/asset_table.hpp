// The embedded web client: every file of a built folder, Brotli-compressed at
// build time and linked in as constant data (see AssetTable.cmake). Lookups
// cost one hash and one key comparison; each get decompresses afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva_desktop::assets {

// What a content-security-policy hash stands for. Only script hashes exist.
enum class CspHashKind { script };

// One policy hash: the 53-character text "'sha256-<Base64 digest>'".
struct CspHash {
  CspHashKind kind;
  std::string_view value;
};

// One entry per ".js"/".mjs" file, in key order; identical files repeat.
using ScriptHashList = std::span<const CspHash>;

// One stored file, as the generator lays it out in the blob.
struct AssetRecord {
  std::string_view key;      // "/" + path relative to the folder
  std::uint64_t offset;      // of the Brotli stream in the blob
  std::uint64_t size;        // compressed length
  std::uint64_t plain_size;  // decompressed length
};

// A displacement pair of the hash-and-displace lookup.
struct Displacement {
  std::uint32_t a;
  std::uint32_t b;
};

// The generated constant data. Records are in perfect-hash slot order.
struct AssetTableData {
  const unsigned char* blob;
  std::size_t blob_size;
  std::span<const AssetRecord> records;
  std::span<const Displacement> displacements;
  std::uint64_t hash_key;  // K of the SipHash key pair (0, K)
  std::span<const CspHash> script_hashes;
};

// A file of the table: its key and its compressed stream.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
};

class AssetTable {
 public:
  explicit constexpr AssetTable(const AssetTableData& data) noexcept : data_(&data) {}

  // The decompressed bytes of the file at `key` ("/index.html"), or nothing.
  // A stream that fails to decompress counts as missing.
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;

  [[nodiscard]] bool contains(std::string_view key) const noexcept;

  // Every entry, sorted by key.
  [[nodiscard]] std::vector<AssetEntry> entries() const;
  [[nodiscard]] std::size_t size() const noexcept { return data_->records.size(); }

  [[nodiscard]] ScriptHashList script_hashes() const noexcept { return data_->script_hashes; }
  // Hashes of the scripts inline in one HTML page; no page has any.
  [[nodiscard]] std::span<const CspHash> page_script_hashes(std::string_view page) const noexcept;

 private:
  [[nodiscard]] const AssetRecord* find(std::string_view key) const noexcept;

  const AssetTableData* data_;
};

}  // namespace morva_desktop::assets
