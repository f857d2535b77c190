/*
 * Parses minisign public-key and signature files and verifies signatures with libsodium. The
 * parsers split the text into lines, check the comment prefixes and line lengths, decode base64
 * and slice fixed-width fields into the structs. check verifies the Ed25519 signature over the
 * message, then the global signature over the signature bytes followed by the trusted comment. For
 * a legacy signature the message is the whole file, which verify_file maps; for a prehashed one it
 * is the 64-byte BLAKE2b digest, which verify_file computes by streaming the file in blocks.
 * ensure_sodium runs before each entry point that uses libsodium.
 */
#include "platform/plugins/updater_signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/util/base64.hpp"
#include "platform/util/os_error.hpp"

namespace velkora::plugins::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Comments are single lines; anything longer is not a file we made.
constexpr std::size_t kMaxLine = 4096;

void ensure_sodium() {
  // Thread-safe and idempotent; only fails when the system's random source is missing,
  // which verification does not use.
  static const int ready = sodium_init();
  (void)ready;
}

// Splits `text` into lines ended by "\n" (a final line may lack it); "\r" before the line
// feed is dropped, as files may have passed through other systems.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A final "\n" adds no empty line: "a\nb\n" gives "a" and "b". An empty line in the middle is
  // kept, so the callers' line counts reject it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes; callers have already checked the decoded length, so the view always
// holds at least N bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

std::expected<void, std::string> check(const PublicKey& key, const Signature& signature,
                                       std::span<const std::uint8_t> signed_message) {
  // The key ids are compared first, so a signature made with another key gets its own message
  // instead of a failed check.
  if (signature.key_id != key.key_id) return std::unexpected("the signature was made with another key");
  if (crypto_sign_verify_detached(signature.signature.data(), signed_message.data(), signed_message.size(),
                                  key.key.data()) != 0)
    return std::unexpected("the signature does not match the file");
  // The global signature covers the 64 signature bytes followed by the trusted comment, which
  // binds the comment to this signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected("the trusted comment's signature does not match");
  return {};
}

// Closes the descriptor when it goes out of scope; copying is disabled so that the descriptor is
// closed only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Empty text is refused before decoding, so a blank key or signature line never decodes to zero
  // bytes.
  const auto bytes = text.empty() ? std::nullopt : util::decode_base64(text);
  if (!bytes) return std::unexpected("not base64");
  return std::string(bytes->begin(), bytes->end());
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  // sodium_base64_ENCODED_LEN includes room for the terminating NUL that sodium_bin2base64 writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  // Exactly two lines are accepted; a trailing newline adds none.
  if (lines.size() != 2) return std::unexpected("a public-key file has two lines");
  if (!lines[0].starts_with(kUntrusted) || lines[0].size() > kMaxLine)
    return std::unexpected("the public key lacks its comment line");
  const auto raw = base64_decode(lines[1]);
  if (!raw) return std::unexpected("the public key's key line is not base64");
  // 42 bytes: the 2-byte tag "Ed", the 8-byte key id and the 32-byte key, sliced at offsets 2 and
  // 10 below.
  if (raw->size() != 42) return std::unexpected("the public key has the wrong length");
  if (!raw->starts_with("Ed")) return std::unexpected("the public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 4) return std::unexpected("a signature file has four lines");
  if (!lines[0].starts_with(kUntrusted) || lines[0].size() > kMaxLine)
    return std::unexpected("the signature lacks its untrusted comment");
  if (!lines[2].starts_with(kTrusted) || lines[2].size() > kMaxLine)
    return std::unexpected("the signature lacks its trusted comment");
  const auto sig = base64_decode(lines[1]);
  // 74 bytes: the 2-byte algorithm tag, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 74) return std::unexpected("the signature line is malformed");
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the trusted comment's signature is malformed");
  Signature out;
  const std::string_view tag = std::string_view(*sig).substr(0, 2);
  // "Ed" signs the file itself; "ED" signs its BLAKE2b digest.
  if (tag == "Ed")
    out.algorithm = SignatureAlgorithm::Legacy;
  else if (tag == "ED")
    out.algorithm = SignatureAlgorithm::Prehashed;
  else
    return std::unexpected("the signature algorithm is not supported");
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, std::string_view(*global));
  return out;
}

std::expected<void, std::string> verify_bytes(const PublicKey& key, const Signature& signature,
                                              std::span<const std::uint8_t> message) {
  ensure_sodium();
  // A legacy signature is over the message itself; a prehashed one is over its 64-byte BLAKE2b
  // digest, crypto_generichash_BYTES_MAX being 64.
  if (signature.algorithm == SignatureAlgorithm::Legacy) return check(key, signature, message);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  return check(key, signature, digest);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& file) {
  ensure_sodium();
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("cannot open the download: " + util::os_error_text(errno));
  struct stat st {};
  // Only a regular file is accepted, since st_size below is used as the length to map or read.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("the download is not a file");
  const auto size = static_cast<std::size_t>(st.st_size);

  if (signature.algorithm == SignatureAlgorithm::Legacy) {
    // An empty file is verified directly, because mmap refuses a length of 0.
    if (size == 0) return verify_bytes(key, signature, {});
    // A read-only private mapping, which is unmapped after verification whether it passed or
    // failed.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return std::unexpected("cannot map the download: " + util::os_error_text(errno));
    auto result = verify_bytes(key, signature, {static_cast<const std::uint8_t*>(map), size});
    munmap(map, size);
    return result;
  }

  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // The file is hashed in 1 MiB reads until read returns 0; EINTR is retried.
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read the download: " + util::os_error_text(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // This is the same digest that verify_bytes computes, so both entry points accept the same
  // signatures.
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check(key, signature, digest);
}

}  // namespace velkora::plugins::updater
