/*
 * Looks up the generated asset data. find hashes a key with the table's hash key, takes that
 * bucket's displacement pair to reach one slot, then checks the slot's stored key. get
 * decompresses the found Brotli stream into a buffer of its recorded plain size. entries lists the
 * raw compressed streams.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "assets/phf.hpp"

namespace morva_desktop::assets {

const AssetRecord* AssetTable::find(std::string_view key) const noexcept {
  const auto& records = data_->records;
  // An empty table answers nothing, without hashing the key.
  if (records.empty() || data_->displacements.empty()) return nullptr;
  const auto h = phf::hash_key(key, data_->hash_key);
  const auto& pair = data_->displacements[phf::bucket(h, data_->displacements.size())];
  const auto& record = records[phf::slot(h, pair, static_cast<std::uint32_t>(records.size()))];
  // Every key lands on some slot, so only this comparison rejects a key that is not in the table.
  return record.key == key ? &record : nullptr;
}

bool AssetTable::contains(std::string_view key) const noexcept {
  return find(key) != nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetRecord* record = find(key);
  // A record that reaches past the blob counts as missing rather than being read.
  if (record == nullptr || record->offset + record->size > data_->blob_size) return std::nullopt;
  // The plain size is known, so one exact buffer and one call suffice; a
  // stream that would not fill it exactly is damaged.
  std::string out(record->plain_size, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(record->size, data_->blob + record->offset, &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size()) return std::nullopt;
  return out;
}

std::vector<AssetEntry> AssetTable::entries() const {
  std::vector<AssetEntry> out;
  out.reserve(data_->records.size());
  for (const auto& r : data_->records) {
    const bool inside = r.offset + r.size <= data_->blob_size;
    out.push_back(AssetEntry{
        r.key, inside
                   ? std::string_view(reinterpret_cast<const char*>(data_->blob) + r.offset, r.size)
                   : std::string_view{}});
  }
  // Records are stored in slot order, so this sort is what puts the list in key order.
  std::ranges::sort(out, {}, &AssetEntry::key);
  return out;
}

std::span<const CspHash> AssetTable::page_script_hashes(std::string_view) const noexcept {
  return {};
}

}  // namespace morva_desktop::assets
