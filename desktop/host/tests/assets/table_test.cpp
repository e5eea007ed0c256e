/*
 * Checks a generated asset table and its perfect hash against the fixture folder on disk.
 * files_on_disk reads that folder into a sorted map, and the table's keys, order and decompressed
 * bytes must match it exactly. run shells out to openssl so the table's script hashes can be
 * checked against an independent source. One test hand-builds a single-entry table through
 * phf::build and AssetRecord to show that a bad stream reads as missing; the phf tests check
 * SipHash vectors, that every key gets its own slot, and that duplicate keys are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "assets/asset_table.hpp"
#include "assets/phf.hpp"
#include "fixture_empty.hpp"
#include "fixture_site.hpp"

namespace fs = std::filesystem;
using namespace morva_desktop::assets;

namespace {

const fs::path site_dir = fs::path(MORVA_ASSET_FIXTURES) / "site";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Binary mode keeps every byte as stored, so the comparison is byte for byte.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Key -> bytes of every file below the folder, as the generator sees them.
std::map<std::string, std::string> files_on_disk(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      // generic_string always uses '/', so "site/assets/app.js" becomes the key "/assets/app.js";
      // dot folders such as .well-known are walked too.
      out["/" + e.path().lexically_relative(root).generic_string()] = read_file(e.path());
    }
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // If the shell cannot be started, the empty result then fails the 44-character check in the hash
  // test.
  if (p == nullptr) return out;
  char buf[256];
  // Reads in 256-byte chunks until fread returns 0, at end of output or on error.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(AssetTable, EveryFileComesBackByteForByte) {
  const auto& table = fixture_site();
  const auto disk = files_on_disk(site_dir);
  ASSERT_EQ(table.size(), disk.size());
  std::vector<std::string> keys;
  for (const auto& e : table.entries()) keys.emplace_back(e.key);
  std::vector<std::string> disk_keys;
  for (const auto& [k, v] : disk) disk_keys.push_back(k);
  // Comparing vectors rather than sets means the table's order must match the map's byte-wise key
  // order.
  EXPECT_EQ(keys, disk_keys);  // entries() is sorted, like the map
  for (const auto& [key, bytes] : disk) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(table.contains(key));
    const auto got = table.get(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
  }
}

TEST(AssetTable, KeysAreExactAndMissesAreNothing) {
  const auto& table = fixture_site();
  // Lookups are exact: a missing leading slash, different case, a trailing or doubled slash, and
  // percent-encoding all miss, and folders such as "/assets" are not entries.
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/nope", "",
                          "/", "/assets", "/guide/", "/with%20space.txt"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(table.contains(key));
    EXPECT_FALSE(table.get(key).has_value());
  }
  EXPECT_TRUE(table.get("/with space.txt").has_value());
  EXPECT_TRUE(table.get("/.well-known/apple-developer-merchantid-domain-association"));
}

TEST(AssetTable, EveryStreamDeclaresA22BitWindow) {
  // RFC 7932 9.1: WBITS 22 is the bit 1 followed by the 3-bit value 5.
  for (const auto& e : fixture_site().entries()) {
    SCOPED_TRACE(e.key);
    ASSERT_FALSE(e.compressed.empty());
    // Only the low four bits are masked, because the rest of the first byte belongs to the header
    // fields that follow.
    EXPECT_EQ(static_cast<unsigned char>(e.compressed[0]) & 0x0f, 0x0b);
  }
}

TEST(AssetTable, ScriptHashesMatchOpenssl) {
  std::multiset<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(site_dir)) {
    const auto name = e.path().filename().string();
    if (!e.is_regular_file() || !(name.ends_with(".js") || name.ends_with(".mjs"))) continue;
    auto b64 = run("openssl dgst -sha256 -binary '" + e.path().string() + "' | base64");
    while (!b64.empty() && b64.back() == '\n') b64.pop_back();
    // A 32-byte digest encodes to 4 * ceil(32/3) = 44 base64 characters, the last of them '='.
    ASSERT_EQ(b64.size(), 44u) << e.path();
    expected.insert("'sha256-" + b64 + "'");
  }
  ASSERT_EQ(expected.size(), 4u);  // app.js, same-a.js, same-b.js, worker.mjs

  std::multiset<std::string> got;
  for (const auto& h : fixture_site().script_hashes()) {
    EXPECT_EQ(h.kind, CspHashKind::script);
    // 53 is the 44 base64 characters plus "'sha256-" (8) and the closing quote (1).
    EXPECT_EQ(h.value.size(), 53u);
    got.emplace(h.value);
  }
  EXPECT_EQ(got, expected);
  // Identical scripts give the same text twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 3u);
  EXPECT_TRUE(fixture_site().page_script_hashes("/index.html").empty());
}

TEST(AssetTable, EmptyFolderMakesAnEmptyTable) {
  const auto& table = fixture_empty();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.entries().empty());
  EXPECT_TRUE(table.script_hashes().empty());
  EXPECT_FALSE(table.get("/index.html").has_value());
}

// A table whose one stream is damaged (or wrongly sized): the file is missing.
TEST(AssetTable, StreamThatFailsToDecompressCountsAsMissing) {
  const auto good = fixture_site().entries();
  // The projection compares each entry's key field with the wanted path.
  const auto app = std::ranges::find(good, std::string_view("/assets/app.js"), &AssetEntry::key);
  ASSERT_NE(app, good.end());
  const std::string plain = *fixture_site().get("/assets/app.js");

  // 0x11: WBITS marker 1, then 000 and 001, a value no plain stream may hold.
  const std::string bad_header = "\x11";
  // Dropping the last two bytes leaves a stream that ends before it is complete.
  std::string truncated(app->compressed.substr(0, app->compressed.size() - 2));

  struct Case {
    const char* name;
    std::string_view stream;
    std::uint64_t plain_size;
  } cases[] = {
      {"reserved window bits", bad_header, plain.size()},
      {"truncated", truncated, plain.size()},
      {"longer than recorded", app->compressed, plain.size() - 1},
      {"shorter than recorded", app->compressed, plain.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view keys[] = {"/a.js"};
    const auto layout = phf::build(keys);
    ASSERT_TRUE(layout);
    // One record at offset 0 spanning the whole stream, with the plain size under test; the key is
    // still listed, so contains is true while get fails.
    const AssetRecord records[] = {{"/a.js", 0, c.stream.size(), c.plain_size}};
    const AssetTableData data{reinterpret_cast<const unsigned char*>(c.stream.data()),
                              c.stream.size(),
                              records,
                              layout->displacements,
                              layout->key,
                              {}};
    const AssetTable table(data);
    EXPECT_TRUE(table.contains("/a.js"));
    EXPECT_FALSE(table.get("/a.js").has_value());
  }
}

TEST(PerfectHash, SipHash24ReferenceVectors) {
  // The reference 128-bit vectors, key 00..0f, messages of length 0 and 1.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const auto empty = phf::siphash128("", k0, k1, 2, 4);
  EXPECT_EQ(empty.first, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(empty.second, 0x930255c71472f66dULL);
  const auto one = phf::siphash128(std::string_view("\0", 1), k0, k1, 2, 4);
  EXPECT_EQ(one.first, 0x44af996bd8c187daULL);
  EXPECT_EQ(one.second, 0x45fc229b11597634ULL);
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlot) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 328u, 3000u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i)
      names.push_back("/assets/chunk-" + std::to_string(i) + ".js");
    std::vector<std::string_view> keys(names.begin(), names.end());
    const auto layout = phf::build(keys);
    ASSERT_TRUE(layout);
    // There is one displacement per five keys, rounded up: n = 6 gives 2, n = 328 gives 66 and n =
    // 3000 gives 600.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::set<std::uint32_t> seen(layout->slots.begin(), layout->slots.end());
    // n distinct values in n slots means no key index appears twice.
    EXPECT_EQ(seen.size(), n);
    for (std::uint32_t s = 0; s < n; ++s) {
      // Each slot's key is hashed, its bucket's displacement is looked up, and the result must map
      // straight back to that same slot.
      const auto h = phf::hash_key(keys[layout->slots[s]], layout->key);
      const auto& d = layout->displacements[phf::bucket(h, layout->displacements.size())];
      ASSERT_EQ(phf::slot(h, d, static_cast<std::uint32_t>(n)), s);
    }
  }
  const std::string_view repeated[] = {"/a", "/b", "/a"};
  // "/a" appears twice, so build returns no layout.
  EXPECT_FALSE(phf::build(repeated).has_value());
}
