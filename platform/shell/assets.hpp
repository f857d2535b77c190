#pragma once
// The embedded frontend files, served under the application's built-in origin.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::shell {

class App;

// A content-security-policy hash that the shell adds to the policy of an HTML file it serves.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string value;  // e.g. "'sha256-...'"
};

// One entry as stored: the key and the compressed bytes, which live as long as the table.
struct StoredAsset {
  std::string_view key;
  std::span<const std::uint8_t> data;
};

class Assets {
 public:
  virtual ~Assets() = default;
  // The file's bytes, decompressed afresh; nothing when the key is absent or its data does not
  // decompress. Keys compare byte for byte.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Every entry with its data as stored, still compressed.
  virtual std::vector<StoredAsset> list() const = 0;
  // The hashes for every HTML file followed by those filed under `key`.
  virtual std::vector<CspHash> csp_hashes(std::string_view key) const = 0;
  // Called once while the application is set up.
  virtual void prepare(App& app) = 0;
};

// The asset key for a request path: "/" put in front of a path that does not begin with one,
// so that the empty path becomes "/".
std::string asset_key(std::string_view path);

struct ResolvedAsset {
  std::string key;                 // the key that was found
  std::vector<std::uint8_t> data;  // decompressed
  bool html = false;               // the key ends in ".html"
};

// What the built-in origin serves for a request path P: the first of P, P + ".html",
// P + "/index.html" and "index.html" (each made into a key) that the table holds.
std::optional<ResolvedAsset> resolve_asset(const Assets& assets, std::string_view path);

}  // namespace velkora::shell
