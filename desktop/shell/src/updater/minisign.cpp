/*
 * Parses minisign public-key and signature files, each arriving as the Base64 of the whole file,
 * and checks signatures with libsodium. Each file is decoded, split into lines and checked for its
 * comment lines. Its binary line is then decoded again into fixed arrays: two algorithm bytes, an
 * 8-byte key id, then the key or signature. verify first requires matching key ids. It then checks
 * Ed25519 over the data, or over its 64-byte BLAKE2b digest for prehashed signatures. Last it
 * checks the global signature over the signature bytes plus the trusted comment, so an edited
 * comment fails even when the file signature holds.
 */
#include "minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <morva_runner/util/base64.hpp>
#include <vector>

namespace morva_shell::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix and is stripped from the stored comment.
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits a file's text into lines; one final newline is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Only one final newline is removed, so "a\n\n" yields the lines "a" and "". An extra blank line
  // therefore changes the line count and the file is rejected.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<std::string, std::string> decode(std::string_view text, std::string_view what) {
  auto bytes = morva_runner::util::base64_decode(text);
  if (!bytes) return std::unexpected(fmt::format("{} is not Base64: {}", what, bytes.error()));
  return std::move(*bytes);
}

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  // Copies exactly N bytes. Callers pass views whose length the size checks have already fixed.
  std::memcpy(to.data(), from.data(), N);
}

bool sodium_ready() {
  // sodium_init returns 1 when libsodium is already initialised, so any non-negative result counts
  // as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view setting) {
  auto file = decode(setting, "the public key");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  auto key = decode(lines[1], "the public key's key line");
  if (!key) return std::unexpected(key.error());
  // 42 bytes: 2 algorithm bytes, an 8-byte key id and a 32-byte key.
  if (key->size() != 42 || !key->starts_with("Ed"))
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  PublicKey out;
  copy_bytes(out.key_id, std::string_view(*key).substr(2, 8));
  copy_bytes(out.key, std::string_view(*key).substr(10, 32));
  return out;
}

std::expected<Signature, std::string> parse_signature(std::string_view encoded) {
  auto file = decode(encoded, "the signature");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  auto sig = decode(lines[1], "the signature line");
  if (!sig) return std::unexpected(sig.error());
  // 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte signature. "Ed" signs the data
  // itself and "ED" signs its hash.
  if (sig->size() != 74 || !(sig->starts_with("Ed") || sig->starts_with("ED")))
    return std::unexpected(std::string("the signature's algorithm is not Ed25519"));
  auto global = decode(lines[3], "the trusted comment's signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64)
    return std::unexpected(std::string("the trusted comment's signature has a wrong length"));
  Signature out;
  // A second algorithm byte of 'D' marks a prehashed signature.
  out.prehashed = (*sig)[1] == 'D';
  copy_bytes(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(out.global_signature, *global);
  return out;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Prints the bytes last-to-first as two-digit uppercase hex.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("signed by key {}, not by the trusted key {}",
                                       key_id_text(sig.key_id), key_id_text(key.key_id)));
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const unsigned char> data) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium cannot start"));
  if (auto id = check_key_id(key, sig); !id) return id;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  std::span<const unsigned char> message = data;
  if (sig.prehashed) {
    // The digest is 64 bytes, the largest generichash output.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the artifact does not match its signature"));
  // The message is the 64 signature bytes followed by the comment text, without the "trusted
  // comment: " prefix.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  return {};
}

}  // namespace morva_shell::updater::minisign
