#include "platform/plugins/plugins.hpp"

#include <glib.h>

#include <string>

#include "platform/util/url.hpp"

namespace velkora::plugins {
namespace {

class NamedPlugin : public shell::Plugin {
 public:
  explicit NamedPlugin(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> initialize(shell::App&, const nlohmann::json&) override { return {}; }

 private:
  std::string_view name_;
};

std::string base64_decode(const std::string& text) {
  gsize len = 0;
  guchar* data = g_base64_decode(text.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(data), len);
  g_free(data);
  return out;
}

bool is_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '+' || c == '/') continue;
    if (c == '=' && i >= text.size() - 2) continue;
    return false;
  }
  return true;
}

// A minisign public-key file: an untrusted comment, then the base64 of the signature
// algorithm ("Ed"), an 8-byte key id and the 32-byte Ed25519 key.
std::expected<void, std::string> check_public_key(const std::string& encoded) {
  if (!is_base64(encoded)) return std::unexpected("pubkey is not base64");
  const std::string file = base64_decode(encoded);
  const auto first_end = file.find('\n');
  if (!file.starts_with("untrusted comment: ") || first_end == std::string::npos)
    return std::unexpected("pubkey lacks its comment line");
  std::string key_line = file.substr(first_end + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  if (!is_base64(key_line)) return std::unexpected("pubkey key line is not base64");
  const std::string key = base64_decode(key_line);
  if (key.size() != 42 || !key.starts_with("Ed"))
    return std::unexpected("pubkey is not an Ed25519 minisign key");
  return {};
}

class UpdaterPlugin : public NamedPlugin {
 public:
  UpdaterPlugin() : NamedPlugin("updater") {}
  std::expected<void, std::string> initialize(shell::App&, const nlohmann::json& config) override {
    if (!config.is_object()) return std::unexpected("missing configuration");
    const auto endpoints = config.find("endpoints");
    if (endpoints == config.end() || !endpoints->is_array() || endpoints->empty())
      return std::unexpected("endpoints must be a non-empty array");
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string()) return std::unexpected("endpoint is not a string");
      auto url = util::Url::parse(endpoint.get<std::string>());
      // Release manifests are only trusted over TLS; the signature covers the download.
      if (!url || url->scheme() != "https") return std::unexpected("endpoint is not an https URL");
    }
    const auto pubkey = config.find("pubkey");
    if (pubkey == config.end() || !pubkey->is_string()) return std::unexpected("pubkey must be a string");
    return check_public_key(pubkey->get<std::string>());
  }
};

}  // namespace

std::unique_ptr<shell::Plugin> make_process_plugin() {
  return std::make_unique<NamedPlugin>("process");
}
std::unique_ptr<shell::Plugin> make_updater_plugin() {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace velkora::plugins
