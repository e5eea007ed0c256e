// minisign public keys and signatures, checked with libsodium's Ed25519 and
// BLAKE2b. Error texts name the fault without the caller's prefix.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morva_shell::updater::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 is signed
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};  // over signature || trusted comment
};

// `setting` is the Base64 of the whole public-key file (comment line, key line).
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view setting);

// `encoded` is the Base64 of the whole .minisig file (four lines).
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view encoded);

// The key id as minisign prints it (the little-endian number in hex).
[[nodiscard]] std::string key_id_text(const KeyId& id);

// The signature must be by this key (minisign's key id).
[[nodiscard]] std::expected<void, std::string> check_key_id(const PublicKey& key,
                                                            const Signature& sig);

// Checks the key id, the file's signature and the trusted comment's signature.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                                      std::span<const unsigned char> data);

}  // namespace morva_shell::updater::minisign
