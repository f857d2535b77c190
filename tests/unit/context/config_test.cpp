/*
 * Checks the application context returned by build_app_context: identity and package data, the
 * application, security, build and packaging settings, and the updater plugin settings. Each
 * fixture test gets a fresh context. Several expected values come from constants in
 * build_settings.hpp, which ties the configuration to the same values the rest of the code uses.
 * decode_base64 is a local strict decoder, used to unpack the updater's public key and check its
 * layout byte by byte.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "src/context/app_context.hpp"
#include "src/context/build_settings.hpp"

namespace velkora::context {
namespace {

// Strict standard base64 (with padding); nothing for any other text.
std::optional<std::string> decode_base64(std::string_view text) {
  // The 64 standard characters. A character's position in this string is its 6-bit value.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only whole groups of four characters are accepted. Empty input gives an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' is accepted only in the last group, and only in its third or fourth place. The group
      // is still shifted by 6 so the real bits stay aligned.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const auto at = kAlphabet.find(c);
      // A character outside the alphabet, or a real character after an '=', rejects the whole
      // text.
      if (at == std::string_view::npos || padding > 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(at);
    }
    // Each group of 24 bits gives three bytes, highest first. Each '=' drops one byte from the
    // end, so one '=' leaves two bytes and two leave one.
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

class AppContextTest : public ::testing::Test {
 protected:
  // The member initializer runs for each test, so every TEST_F starts from its own context.
  shell::AppContext context = build_app_context();
};

TEST_F(AppContextTest, IdentityAndPackageInformation) {
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "Velkora");
  EXPECT_EQ(config.version, "1.0.3");
  // One value for the launch code and the configuration.
  EXPECT_EQ(config.identifier, kAppIdentifier);
  // Lowercase labels joined by dots, at least two of them, each starting with a letter. So a.b
  // passes, while a alone or A.b does not.
  EXPECT_TRUE(std::regex_match(config.identifier, std::regex("[a-z][a-z0-9-]*(\\.[a-z][a-z0-9-]*)+")))
      << config.identifier;
  EXPECT_FALSE(config.schema.has_value());
  EXPECT_FALSE(config.main_binary_name.has_value());

  const auto& package = context.package_info;
  EXPECT_EQ(package.name, "Velkora");
  EXPECT_EQ(package.name, config.product_name);
  // The package version is the parsed config version, and str() renders it back to the same text.
  EXPECT_EQ(package.version, util::Version::parse("1.0.3").value());
  EXPECT_EQ(package.version.major, 1u);
  EXPECT_EQ(package.version.minor, 0u);
  EXPECT_EQ(package.version.patch, 3u);
  EXPECT_TRUE(package.version.pre_release.empty());
  EXPECT_TRUE(package.version.build.empty());
  EXPECT_EQ(package.version.str(), config.version);
  EXPECT_EQ(package.authors, "you");
  EXPECT_EQ(package.description, "Velkora desktop app");
  EXPECT_EQ(package.package_name, "velkora");
}

TEST_F(AppContextTest, ApplicationAndSecuritySettingsAddNothing) {
  const auto& app = context.config.app;
  EXPECT_TRUE(app.windows.empty());  // the main window is built by the setup step
  EXPECT_FALSE(app.tray_icon.has_value());
  EXPECT_FALSE(app.private_macos_interfaces);
  EXPECT_FALSE(app.global_script_object);
  EXPECT_FALSE(app.use_gtk_application_id);
  EXPECT_FALSE(context.plugin_page_scripts.has_value());

  const auto& security = context.config.security;
  EXPECT_FALSE(security.content_security_policy.has_value());
  EXPECT_FALSE(security.development_content_security_policy.has_value());
  EXPECT_FALSE(security.freeze_object_prototype);
  EXPECT_FALSE(security.keep_served_policies_unmodified);
  EXPECT_FALSE(security.local_file_protocol.enabled);
  EXPECT_TRUE(security.local_file_protocol.allowed_paths.empty());
  EXPECT_FALSE(security.isolation_pattern);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_FALSE(security.response_headers.has_value());

  EXPECT_FALSE(context.isolation_pattern);
  EXPECT_FALSE(context.app_icon.has_value());
  // assets is the one object required here. The other context fields checked above are off or
  // unset.
  ASSERT_NE(context.assets, nullptr);
}

TEST_F(AppContextTest, BuildAndPackagingSettings) {
  const auto& build = context.config.build;
  ASSERT_TRUE(build.development_url.has_value());
  // The URL text equals kDevUrl and parses into an http scheme, a loopback host and port 3000.
  EXPECT_EQ(build.development_url->str(), kDevUrl);
  EXPECT_EQ(build.development_url->scheme(), "http");
  EXPECT_EQ(build.development_url->host(), "127.0.0.1");
  EXPECT_EQ(build.development_url->port(), 3000);
  // str() ends with a slash after the port. Together with the equality above, this means kDevUrl
  // must be written with that slash too.
  EXPECT_TRUE(build.development_url->str().ends_with(":3000/"));
  EXPECT_EQ(build.frontend_folder, "./dist-placeholder");
  // An optional converts to false only when unset, so one || chain checks that no command and no
  // feature list is set.
  EXPECT_FALSE(build.run_command || build.command_before_development || build.command_before_build ||
               build.command_before_packaging || build.features);
  EXPECT_TRUE(build.extra_watched_folders.empty());
  EXPECT_FALSE(build.drop_unused_commands);

  const auto& packaging = context.config.packaging;
  // The vector is compared as a whole, so the order of the icon paths matters as well as their
  // names.
  EXPECT_EQ(packaging.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(packaging.macos.minimum_version, "10.13");
  EXPECT_EQ(packaging.macos.disk_image.window_width, 660u);
  EXPECT_EQ(packaging.macos.disk_image.window_height, 400u);
  EXPECT_EQ(packaging.macos.disk_image.application_icon_position.x, 180u);
  EXPECT_EQ(packaging.macos.disk_image.application_icon_position.y, 170u);
  EXPECT_EQ(packaging.macos.disk_image.applications_link_position.x, 480u);
  EXPECT_EQ(packaging.macos.disk_image.applications_link_position.y, 170u);
  EXPECT_TRUE(packaging.macos.files.empty());
  EXPECT_EQ(packaging.ios.minimum_version, "14.0");
  EXPECT_EQ(packaging.android.minimum_sdk_level, 24u);
  EXPECT_FALSE(packaging.android.version_code.has_value());
  EXPECT_FALSE(packaging.android.auto_increment_version_code);
  EXPECT_EQ(packaging.linux_packages.rpm_release, "1");
  EXPECT_TRUE(packaging.linux_packages.deb_files.empty());
  EXPECT_TRUE(packaging.linux_packages.rpm_files.empty());
  EXPECT_FALSE(packaging.publisher || packaging.homepage || packaging.copyright || packaging.license ||
               packaging.category || packaging.short_description || packaging.long_description);
  EXPECT_TRUE(packaging.resources.empty() && packaging.external_binaries.empty() &&
              packaging.file_associations.empty());
}

TEST_F(AppContextTest, OnlyTheUpdaterHasPluginSettings) {
  const auto& plugins = context.config.plugins;
  // Exactly one plugin entry, and its key is updater.
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_TRUE(plugins.contains("updater"));
  const nlohmann::json& updater = plugins.at("updater");
  ASSERT_TRUE(updater.is_object());

  std::vector<std::string> members;
  // nlohmann::json objects iterate in key order by default, so the expected list is sorted and not
  // in written order. Any extra member makes this fail.
  for (const auto& [key, value] : updater.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"endpoints", "pubkey"}));

  const nlohmann::json& endpoints = updater.at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  ASSERT_TRUE(endpoints[0].is_string());
  const auto endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint, kUpdateEndpoint);
  const auto url = util::Url::parse(endpoint);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->host().has_value() && !url->host()->empty());
  // The whole endpoint must match: https, a host containing no /, ? or #, and the path
  // /latest.json with nothing after it.
  EXPECT_TRUE(std::regex_match(endpoint, std::regex("https://[^/?#]+/latest\\.json"))) << endpoint;

  ASSERT_TRUE(updater.at("pubkey").is_string());
  EXPECT_EQ(updater.at("pubkey").get<std::string>(), kUpdaterPubkey);
}

// The key is a whole minisign public-key file in base64: a comment line naming the key id and
// a line with the base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key.
TEST_F(AppContextTest, UpdaterKeyIsAMinisignPublicKeyFile) {
  const auto pubkey = context.config.plugins.at("updater").at("pubkey").get<std::string>();
  // 152 base64 characters form 38 groups, which decode to 114 bytes. One '=' removes one byte,
  // giving the 113 checked below.
  EXPECT_EQ(pubkey.size(), 152u);
  const auto file = decode_base64(pubkey);
  ASSERT_TRUE(file.has_value()) << "not standard base64";
  // "untrusted comment: minisign public key " and 16 hex digits, then 56 base64 characters.
  ASSERT_EQ(file->size(), 113u);
  ASSERT_EQ((*file)[55], '\n');
  ASSERT_EQ((*file)[112], '\n');
  const std::string comment = file->substr(0, 55);
  const std::string key_line = file->substr(56, 56);
  // The key line must be a single line, so no newline may appear inside it.
  EXPECT_EQ(key_line.find('\n'), std::string::npos);

  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  const auto key = decode_base64(key_line);
  ASSERT_TRUE(key.has_value());
  // 56 characters with no '=' decode to 42 bytes: 2 for the Ed tag, 8 for the key id and 32 for
  // the key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");

  // The comment shows the key id as a 64-bit little-endian number in upper-case hex.
  std::uint64_t id = 0;
  // Bytes 2 to 9 hold the id, least significant first. The loop walks them from 9 down to 2 and
  // shifts left each time, so byte 9 ends up highest. Bytes 01 00 00 00 00 00 00 00 would read as
  // 1 and print as 0000000000000001.
  for (int i = 9; i >= 2; --i)
    id = (id << 8) | static_cast<std::uint8_t>((*key)[static_cast<std::size_t>(i)]);
  char hex[17];
  // %016llX prints 16 upper-case hex digits with leading zeros. hex[17] leaves room for the
  // terminating byte that snprintf adds.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
  EXPECT_EQ(comment.substr(prefix.size()), hex);
  EXPECT_NE(key->substr(10), std::string(32, '\0'));
}

TEST(AppContext, EachBuildIsIndependentAndReferencesConstantData) {
  const shell::AppContext first = build_app_context();
  const shell::AppContext second = build_app_context();
  // Each build gets its own asset provider, but the icon pixels of both come from the same
  // storage, so building a context does not copy them.
  EXPECT_NE(first.assets.get(), second.assets.get());
  EXPECT_EQ(first.default_window_icon.rgba.data(), second.default_window_icon.rgba.data());
  // The plugin settings of two builds compare equal.
  EXPECT_EQ(first.config.plugins, second.config.plugins);
}

}  // namespace
}  // namespace velkora::context
