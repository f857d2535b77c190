#pragma once
// Detached minisign signatures over release artifacts: public-key and signature files, and
// their verification with libsodium (Ed25519; BLAKE2b-512 for prehashed signatures).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velkora::plugins::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 with padding, nothing around it; the empty text is refused.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The text of a public-key file: an untrusted-comment line, then the base64 of the
// algorithm tag "Ed", the key id and the key.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// Checks that `signature` was made by `key` over the contents of `file` and over its trusted
// comment. The file is read once and never kept in memory whole, except for legacy signatures,
// whose message is the whole file (mapped, not copied).
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file);
std::expected<void, std::string> verify_bytes(const PublicKey& key, const Signature& signature,
                                              std::span<const std::uint8_t> message);

}  // namespace velkora::plugins::updater
