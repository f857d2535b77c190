// "opener": web, mail and telephone addresses to the desktop's handlers, items to the file
// manager, and the page script that sends a page's new-window links there.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "embedded/link_click_js.hpp"
#include "platform/acl/check.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/command.hpp"
#include "platform/util/url.hpp"

namespace velkora::plugins {
namespace {

using Json = nlohmann::json;

// The `url` entries of the opener's scope: globs over the whole URL text, "*" crossing "/".
struct UrlScope {
  std::vector<acl::Glob> allow;
  std::vector<acl::Glob> deny;

  static std::expected<UrlScope, std::string> decode(const acl::ScopeGrant& grant) {
    UrlScope scope;
    for (auto [from, to] : {std::pair{&grant.allow, &scope.allow}, std::pair{&grant.deny, &scope.deny}}) {
      for (const Json& entry : *from) {
        const auto url = entry.is_object() ? entry.find("url") : entry.end();
        if (!entry.is_object() || url == entry.end() || !url->is_string())
          return std::unexpected("scope entry " + entry.dump() + " is not {\"url\": TEXT}");
        to->emplace_back(url->get<std::string>());
      }
    }
    return scope;
  }

  bool admits(std::string_view url) const {
    const auto match = [&](const acl::Glob& glob) { return glob.matches(url); };
    return std::ranges::none_of(deny, match) && std::ranges::any_of(allow, match);
  }
};

// This plugin's words for a text argument of the wrong type.
std::expected<std::string, Json> string_arg(const Json& args, std::string_view name) {
  auto text = shell::required_string(args, name);
  if (!text) return std::unexpected(Json("argument " + std::string(name) + " must be a string"));
  return text;
}

class OpenerPlugin final : public shell::Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<SystemHandler> handler) : handler_(std::move(handler)) {}

  std::string_view name() const override { return "opener"; }
  const shell::CommandTable& commands() const override { return commands_; }
  std::string page_script() const override { return std::string(embedded::link_click_js); }

 private:
  // {"url": U} → null. The URL is checked and opened in the form a browser would read it, so
  // the text matched is the text the handler gets.
  shell::CommandResult open_url(const shell::Invoke& invoke) const {
    auto text = string_arg(invoke.args, "url");
    if (!text) return std::unexpected(text.error());
    auto url = util::Url::parse(*text);
    if (!url) return std::unexpected(Json("argument url is not a valid URL: " + url.error()));
    if (!invoke.access.global_scope) return std::unexpected(refusal(url->str()));
    auto scope = acl::decoded_scope<UrlScope>(*invoke.access.global_scope, "opener:url", &UrlScope::decode);
    if (!scope) return std::unexpected(Json("the opener scope cannot be used: " + scope.error()));
    if (!(*scope)->admits(url->str())) return std::unexpected(refusal(url->str()));
    if (auto opened = handler_->open_url(url->str()); !opened) return std::unexpected(Json(opened.error()));
    return Json();
  }

  // {"path": P} → null; P absolute and existing.
  shell::CommandResult reveal_item_in_dir(const shell::Invoke& invoke) const {
    auto text = string_arg(invoke.args, "path");
    if (!text) return std::unexpected(text.error());
    if (text->find('\0') != std::string::npos)
      return std::unexpected(Json("argument path contains a NUL byte"));
    const std::filesystem::path path(*text);
    if (!path.is_absolute()) return std::unexpected(Json("argument path must be absolute"));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Json("no item at " + path.string()));
    // The item itself (a link stays a link) in its folder's real place.
    std::error_code ec;
    const std::string leaf = path.filename().string();
    const bool plain_leaf = !leaf.empty() && leaf != "." && leaf != "..";
    const std::filesystem::path shown_path = plain_leaf
                                                 ? std::filesystem::canonical(path.parent_path(), ec) / leaf
                                                 : std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(Json("no item at " + path.string()));
    if (auto shown = handler_->reveal(shown_path); !shown) return std::unexpected(Json(shown.error()));
    return Json();
  }

  static Json refusal(const std::string& url) {
    return Json("url " + url + " is not allowed by the opener scope");
  }

  std::shared_ptr<SystemHandler> handler_;
  const shell::CommandTable commands_{
      {"open_url", [this](shell::Invoke& invoke) { invoke.respond(open_url(invoke)); }},
      {"reveal_item_in_dir", [this](shell::Invoke& invoke) { invoke.respond(reveal_item_in_dir(invoke)); }},
  };
};

}  // namespace

std::unique_ptr<shell::Plugin> make_opener_plugin(std::shared_ptr<SystemHandler> handler) {
  return std::make_unique<OpenerPlugin>(handler ? std::move(handler) : make_desktop_handler());
}

}  // namespace velkora::plugins
