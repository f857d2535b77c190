/*
 * Compiles URL patterns from a constructor string or a per-component init, and matches URLs
 * against them. A constructor string is first split by ConstructorStringParser, a state machine
 * over pattern tokens, into a UrlPatternInit. create then runs process_init to fill components
 * from the base URL and strip separators, turns every component still absent into "*", and
 * compiles each one with compile_component. The protocol must be compiled before the port and the
 * pathname, because the default-port check and the choice of pathname options read the compiled
 * protocol. test only asks each Component whether it matches, while exec and match run each
 * component's regex to collect named groups.
 */
#include "platform/acl/url_pattern.hpp"

#include "platform/acl/url_pattern_syntax.hpp"

namespace velkora::acl {
namespace {

using url_syntax::Modifier;
using url_syntax::Options;
using url_syntax::Part;
using url_syntax::PartType;
using url_syntax::Token;
using url_syntax::TokenType;

// Same order as the UrlComponent enumerators, so match visits all eight components in declaration
// order.
constexpr std::array<UrlComponent, kUrlComponentCount> kComponents = {
    UrlComponent::Protocol, UrlComponent::Username, UrlComponent::Password, UrlComponent::Hostname,
    UrlComponent::Port,     UrlComponent::Pathname, UrlComponent::Search,   UrlComponent::Hash,
};

// Relies on the enumerators being numbered 0 to 7 in the order they are declared.
constexpr std::size_t idx(UrlComponent c) {
  return static_cast<std::size_t>(c);
}

// The third field is ignore_case. The hostname and pathname options differ from the defaults only
// in the two strings handed to the pattern syntax functions.
const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

// Parses the text into parts, generates the regex source and its group names, and compiles it. The
// stored pattern text is regenerated from the parts, so it comes out normalised. exec indexes
// empty_is_unset by group index, so it gets one entry per non-fixed-text part, in part order. The
// regex is compiled for every kind, so exec can report groups even when matches takes a fast path.
std::expected<UrlPattern::Component, std::string> compile_component(
    std::string_view input, const url_syntax::EncodingCallback& encode, const Options& options) {
  auto parts = url_syntax::parse_pattern_string(input, options, encode);
  if (!parts) return std::unexpected(parts.error());
  auto generated = url_syntax::generate_regexp(*parts, options);
  auto regex = UrlRegex::compile(generated.source, options.ignore_case);
  if (!regex) return std::unexpected(regex.error());
  UrlPattern::Component component;
  component.pattern = url_syntax::generate_pattern_string(*parts, options);
  component.names = std::move(generated.names);
  component.regex = std::move(*regex);
  component.kind = UrlPattern::Component::Kind::Regex;
  for (const auto& part : *parts) {
    component.has_regexp_groups |= part.type == PartType::Regexp;
    // "(x)?" whose one iteration matched nothing leaves the group unset, as ECMAScript
    // regular expressions reject empty iterations of a quantified group.
    if (part.type != PartType::FixedText) {
      // For example a bare ":id?" gives true, while "/:id?" in a pathname carries the prefix "/"
      // and gives false.
      component.empty_is_unset.push_back(part.modifier == Modifier::Optional && part.prefix.empty() &&
                                         part.suffix.empty());
    }
  }
  // Most components of real patterns are "*" or plain text; those skip the regular expression.
  if (parts->size() == 1 && (*parts)[0].type == PartType::FullWildcard &&
      (*parts)[0].modifier == Modifier::None && (*parts)[0].prefix.empty() && (*parts)[0].suffix.empty()) {
    // matches then accepts any input without running the regex.
    component.kind = UrlPattern::Component::Kind::Any;
  } else if (!options.ignore_case && parts->size() <= 1 &&
             (parts->empty() ||
              ((*parts)[0].type == PartType::FixedText && (*parts)[0].modifier == Modifier::None))) {
    // Exact is chosen only for case-sensitive patterns, because matching compares bytes. Empty
    // pattern text has no parts and gives exact "", which matches only the empty input.
    component.kind = UrlPattern::Component::Kind::Exact;
    component.exact = parts->empty() ? std::string{} : (*parts)[0].value;
  }
  return component;
}

// Uses the component's own matching, so a protocol pattern of "*" or "http{s}?" counts as special
// because it accepts at least one of these six schemes.
bool protocol_matches_special_scheme(const UrlPattern::Component& protocol) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (protocol.matches(scheme)) return true;
  }
  return false;
}

// ---- constructor strings --------------------------------------------------------------------

class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::u32string input) : input_(std::move(input)) {}

  // token_increment_ is reset to 1 on each pass. change_state and rewind set it to 0, so that the
  // index lands exactly on the new component start. Tokens between Open and Close are skipped, so
  // a ":" or "/" inside a group never ends a component.
  std::expected<UrlPatternInit, std::string> run() {
    auto tokens = url_syntax::tokenize(input_, url_syntax::TokenizePolicy::Lenient);
    if (!tokens) return std::unexpected(tokens.error());
    tokens_ = std::move(*tokens);
    while (token_index_ < tokens_.size()) {
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::End) {
        // Reaching the end while still in Init means no protocol ":" was found. The input is
        // rewound and read again as a relative pattern. For example "/foo?x" restarts at token 0
        // in Pathname, and the "?" then moves it to Search.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            if (auto r = change_state(State::Hash, 1); !r) return std::unexpected(r.error());
          } else if (is_search_prefix()) {
            if (auto r = change_state(State::Search, 1); !r) return std::unexpected(r.error());
          } else {
            if (auto r = change_state(State::Pathname, 0); !r) return std::unexpected(r.error());
          }
          token_index_ += token_increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind();
          state_ = State::Hostname;
          token_index_ += token_increment_;
          continue;
        }
        // Moving to Done stores the text of the last open component.
        if (auto r = change_state(State::Done, 0); !r) return std::unexpected(r.error());
        break;
      }
      if (tokens_[token_index_].type == TokenType::Open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      // Inside a group only Close is acted on. It lowers the depth and then falls through to the
      // state switch like any other token.
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::Close) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      std::expected<void, std::string> step;
      switch (state_) {
        case State::Init:
          // The first ":" proves there is a protocol, so scanning restarts from the beginning with
          // the protocol starting at token 0.
          if (is_protocol_suffix()) {
            rewind();
            state_ = State::Protocol;
          }
          break;
        case State::Protocol:
          if (is_protocol_suffix()) {
            if (auto r = compute_protocol_matches_special_scheme(); !r) return std::unexpected(r.error());
            State next = State::Pathname;
            std::size_t skip = 1;
            if (next_is_authority_slashes()) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_matches_special_scheme_) {
              next = State::Authority;
            }
            step = change_state(next, skip);
          }
          break;
        case State::Authority:
          // An "@" proves that credentials are present, so the authority is re-read from its start
          // as a username. A "/", "?" or "#" reached first means there are none, so it is re-read
          // as a hostname.
          if (is_char(token_index_, "@")) {
            rewind();
            state_ = State::Username;
          } else if (is_char(token_index_, "/") || is_search_prefix() || is_hash_prefix()) {
            rewind();
            state_ = State::Hostname;
          }
          break;
        case State::Username:
          if (is_char(token_index_, ":")) {
            step = change_state(State::Password, 1);
          } else if (is_char(token_index_, "@")) {
            step = change_state(State::Hostname, 1);
          }
          break;
        case State::Password:
          if (is_char(token_index_, "@")) step = change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Brackets are counted so that the colons in "[::1]" do not start a port.
          if (is_char(token_index_, "[")) {
            ++ipv6_bracket_depth_;
          } else if (is_char(token_index_, "]")) {
            --ipv6_bracket_depth_;
          } else if (is_char(token_index_, ":") && ipv6_bracket_depth_ == 0) {
            step = change_state(State::Port, 1);
          } else if (is_char(token_index_, "/")) {
            // Skip 0 keeps the "/" as the first character of the pathname.
            step = change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            step = change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            step = change_state(State::Hash, 1);
          }
          break;
        case State::Port:
          if (is_char(token_index_, "/")) {
            step = change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            step = change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            step = change_state(State::Hash, 1);
          }
          break;
        case State::Pathname:
          if (is_search_prefix()) {
            step = change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            step = change_state(State::Hash, 1);
          }
          break;
        case State::Search:
          if (is_hash_prefix()) step = change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      // A default-constructed step already holds success, so a pass without a transition
      // continues.
      if (!step) return std::unexpected(step.error());
      token_index_ += token_increment_;
    }
    // A hostname with no port gets the empty port. create would otherwise widen the absent port to
    // "*", but this way the pattern matches only URLs without an explicit port.
    if (result_.hostname && !result_.port) result_.port = "";
    return std::move(result_);
  }

 private:
  enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
  };

  // Init, Authority and Done have no component of their own.
  static std::optional<UrlComponent> component_of(State s) {
    switch (s) {
      case State::Protocol:
        return UrlComponent::Protocol;
      case State::Username:
        return UrlComponent::Username;
      case State::Password:
        return UrlComponent::Password;
      case State::Hostname:
        return UrlComponent::Hostname;
      case State::Port:
        return UrlComponent::Port;
      case State::Pathname:
        return UrlComponent::Pathname;
      case State::Search:
        return UrlComponent::Search;
      case State::Hash:
        return UrlComponent::Hash;
      default:
        return std::nullopt;
    }
  }

  std::expected<void, std::string> change_state(State next, std::size_t skip) {
    if (auto c = component_of(state_)) result_[*c] = component_string();
    // Leaving Init and entering Done fill no defaults.
    if (state_ != State::Init && next != State::Done) {
      const bool before_host = state_ == State::Protocol || state_ == State::Authority ||
                               state_ == State::Username || state_ == State::Password;
      if (before_host &&
          (next == State::Port || next == State::Pathname || next == State::Search || next == State::Hash) &&
          !result_.hostname) {
        result_.hostname = "";
      }
      if ((before_host || state_ == State::Hostname || state_ == State::Port) &&
          (next == State::Search || next == State::Hash) && !result_.pathname) {
        result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
      }
      if ((before_host || state_ == State::Hostname || state_ == State::Port || state_ == State::Pathname) &&
          next == State::Hash && !result_.search) {
        result_.search = "";
      }
    }
    state_ = next;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
    return {};
  }

  // Goes back to the start of the current component. The zero increment makes the next pass read
  // that token again under the new state.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }

  const Token& safe_token(std::size_t index) const {
    // An index past the end yields the last token, so look-ahead such as next_is_authority_slashes
    // needs no bounds checks.
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }

  bool is_char(std::size_t index, std::string_view value) const {
    const Token& t = safe_token(index);
    if (t.value != value) return false;
    // Only character-like tokens count. A Name, Regexp or Asterisk whose value happens to equal
    // the text does not.
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
  }

  bool is_protocol_suffix() const { return is_char(token_index_, ":"); }
  bool next_is_authority_slashes() const {
    return is_char(token_index_ + 1, "/") && is_char(token_index_ + 2, "/");
  }
  bool is_hash_prefix() const { return is_char(token_index_, "#"); }
  // A "?" of another token type is still a search prefix at the very start, or when it does not
  // follow a Name, Regexp, Close or Asterisk. In those positions it is a modifier, as in ":id?".
  bool is_search_prefix() const {
    if (is_char(token_index_, "?")) return true;
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const Token& previous = safe_token(token_index_ - 1);
    return !(previous.type == TokenType::Name || previous.type == TokenType::Regexp ||
             previous.type == TokenType::Close || previous.type == TokenType::Asterisk);
  }

  // Token index fields are offsets into input_. The text runs from the component's first token up
  // to the current token, excluding it, and is converted back to UTF-8.
  std::string component_string() const {
    const std::size_t end = tokens_[token_index_].index;
    const std::size_t start = safe_token(component_start_).index;
    return url_syntax::to_utf8(std::u32string_view(input_).substr(start, end - start));
  }

  // Compiled with the protocol canonicaliser and default options, as create compiles the protocol.
  std::expected<void, std::string> compute_protocol_matches_special_scheme() {
    auto component = compile_component(component_string(), canonicalize_protocol, kDefaultOptions);
    if (!component) return std::unexpected(component.error());
    protocol_matches_special_scheme_ = protocol_matches_special_scheme(*component);
    return {};
  }

  std::u32string input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  // component_start_ is the token index where the current component began. token_increment_ is
  // what run adds after each pass. group_depth_ counts open groups, and ipv6_bracket_depth_ counts
  // open "[" within a hostname.
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  std::size_t group_depth_ = 0;
  int ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_scheme_ = false;
  State state_ = State::Init;
};

// ---- init processing ------------------------------------------------------------------------

enum class InitType { Pattern, Url };

// For patterns, text taken from the base URL is escaped so that characters such as "*" or ":" in
// it match literally.
std::string process_base_url_string(std::string_view input, InitType type) {
  return type == InitType::Pattern ? url_syntax::escape_pattern_string(input) : std::string(input);
}

// For patterns, an escaped "\/" or a group opening with "{/" also counts as absolute. For URL
// inputs only a leading "/" does.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url || input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

using Processed = std::array<std::optional<std::string>, kUrlComponentCount>;

// Starts from result: empty for patterns, all "" for URL inputs. Each component is taken from the
// base URL only when neither it nor any component before it in the cascade was given. Given
// components then overwrite it. Pattern text is kept as written apart from the leading or trailing
// separator, while URL inputs are canonicalised. Any canonicaliser error is returned as is.
std::expected<Processed, std::string> process_init(const UrlPatternInit& init, InitType type,
                                                   Processed result) {
  std::optional<WhatwgUrl> base;
  auto given = [&](UrlComponent c) { return init[c].has_value(); };
  if (init.base_url) {
    auto parsed = parse_url(*init.base_url);
    if (!parsed) return std::unexpected("invalid base URL \"" + *init.base_url + "\": " + parsed.error());
    base = std::move(*parsed);
    const bool p = given(UrlComponent::Protocol), h = given(UrlComponent::Hostname),
               po = given(UrlComponent::Port), u = given(UrlComponent::Username),
               pw = given(UrlComponent::Password), pa = given(UrlComponent::Pathname),
               s = given(UrlComponent::Search), ha = given(UrlComponent::Hash);
    if (!p) result[idx(UrlComponent::Protocol)] = process_base_url_string(base->scheme, type);
    // Only URL inputs inherit the base username and password. A pattern leaves them absent, and
    // create widens them to "*".
    if (type != InitType::Pattern && !p && !h && !po && !u) {
      result[idx(UrlComponent::Username)] = process_base_url_string(base->username, type);
    }
    if (type != InitType::Pattern && !p && !h && !po && !u && !pw) {
      result[idx(UrlComponent::Password)] = process_base_url_string(base->password, type);
    }
    if (!p && !h)
      result[idx(UrlComponent::Hostname)] = process_base_url_string(base->host.value_or(""), type);
    if (!p && !h && !po) result[idx(UrlComponent::Port)] = base->port_text();
    if (!p && !h && !po && !pa)
      result[idx(UrlComponent::Pathname)] = process_base_url_string(base->path, type);
    if (!p && !h && !po && !pa && !s) {
      result[idx(UrlComponent::Search)] = process_base_url_string(base->query.value_or(""), type);
    }
    if (!p && !h && !po && !pa && !s && !ha) {
      result[idx(UrlComponent::Hash)] = process_base_url_string(base->fragment.value_or(""), type);
    }
  }
  const bool pattern = type == InitType::Pattern;
  auto apply = [&](UrlComponent c,
                   std::expected<std::string, std::string> value) -> std::expected<void, std::string> {
    if (!value) return std::unexpected(value.error());
    result[idx(c)] = std::move(*value);
    return {};
  };
  std::expected<void, std::string> r;
  if (init.protocol) {
    std::string_view v = *init.protocol;
    if (v.ends_with(':')) v.remove_suffix(1);
    // A trailing ":" is dropped, so "https:" becomes "https".
    if (!(r = apply(UrlComponent::Protocol, pattern ? std::string(v) : canonicalize_protocol(v)))) {
      return std::unexpected(r.error());
    }
  }
  if (init.username && !(r = apply(UrlComponent::Username,
                                   pattern ? *init.username : canonicalize_username(*init.username)))) {
    return std::unexpected(r.error());
  }
  if (init.password && !(r = apply(UrlComponent::Password,
                                   pattern ? *init.password : canonicalize_password(*init.password)))) {
    return std::unexpected(r.error());
  }
  if (init.hostname && !(r = apply(UrlComponent::Hostname,
                                   pattern ? *init.hostname : canonicalize_hostname(*init.hostname)))) {
    return std::unexpected(r.error());
  }
  // Port canonicalisation needs the protocol, which may have come from the base URL rather than
  // the init.
  const std::string protocol = result[idx(UrlComponent::Protocol)].value_or("");
  if (init.port &&
      !(r = apply(UrlComponent::Port, pattern ? *init.port : canonicalize_port(*init.port, protocol)))) {
    return std::unexpected(r.error());
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is resolved against the base directory. With base path "/a/b", the
    // pathname "c" becomes "/a/c". A base path without "/" leaves the pathname unchanged.
    if (base && !base->opaque_path && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_url_string(base->path, type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (!pattern) {
      // With no protocol, or a special one, the hierarchical pathname canonicaliser is used. Other
      // protocols use the opaque one.
      auto canonical = (protocol.empty() || is_special_scheme(protocol))
                           ? canonicalize_pathname(pathname)
                           : canonicalize_opaque_pathname(pathname);
      if (!canonical) return std::unexpected(canonical.error());
      pathname = std::move(*canonical);
    }
    result[idx(UrlComponent::Pathname)] = std::move(pathname);
  }
  if (init.search) {
    std::string_view v = *init.search;
    if (v.starts_with('?')) v.remove_prefix(1);
    if (!(r = apply(UrlComponent::Search, pattern ? std::string(v) : canonicalize_search(v)))) {
      return std::unexpected(r.error());
    }
  }
  if (init.hash) {
    std::string_view v = *init.hash;
    if (v.starts_with('#')) v.remove_prefix(1);
    if (!(r = apply(UrlComponent::Hash, pattern ? std::string(v) : canonicalize_hash(v)))) {
      return std::unexpected(r.error());
    }
  }
  return result;
}

// A lone "[" counts too: "\[" is an IPv6 pattern, and its pattern text is written "[".
bool hostname_pattern_is_ipv6(std::string_view input) {
  // Covers a literal "[" as well as the "{[" and "\[" forms.
  if (input.starts_with('[')) return true;
  return input.size() >= 2 && (input[0] == '{' || input[0] == '\\') && input[1] == '[';
}

}  // namespace

// Hash leaves the switch through break, so every enumerator reaches a return.
std::optional<std::string>& UrlPatternInit::operator[](UrlComponent c) {
  switch (c) {
    case UrlComponent::Protocol:
      return protocol;
    case UrlComponent::Username:
      return username;
    case UrlComponent::Password:
      return password;
    case UrlComponent::Hostname:
      return hostname;
    case UrlComponent::Port:
      return port;
    case UrlComponent::Pathname:
      return pathname;
    case UrlComponent::Search:
      return search;
    case UrlComponent::Hash:
      break;
  }
  return hash;
}

const std::optional<std::string>& UrlPatternInit::operator[](UrlComponent c) const {
  // The const overload reuses the non-const one. The returned reference is only exposed as const.
  return const_cast<UrlPatternInit&>(*this)[c];
}

std::expected<UrlPatternInit, std::string> parse_constructor_string(std::string_view input) {
  // Input that is not valid UTF-8 fails here with the converter's error.
  auto text = url_syntax::to_utf32(input);
  if (!text) return std::unexpected(text.error());
  return ConstructorStringParser(std::move(*text)).run();
}

std::expected<UrlPattern, std::string> UrlPattern::create(std::string_view input,
                                                          std::optional<std::string_view> base_url,
                                                          UrlPatternOptions options) {
  auto init = parse_constructor_string(input);
  if (!init) return std::unexpected(init.error());
  // Without a protocol or a base URL there is nothing to fill the protocol from. The base is
  // stored in the init so process_init can fill the missing components from it.
  if (!base_url && !init->protocol) {
    return std::unexpected("pattern \"" + std::string(input) + "\" has no protocol and no base URL");
  }
  if (base_url) init->base_url = std::string(*base_url);
  return create(*init, options);
}

std::expected<UrlPattern, std::string> UrlPattern::create(const UrlPatternInit& init,
                                                          UrlPatternOptions options) {
  auto processed = process_init(init, InitType::Pattern, {});
  if (!processed) return std::unexpected(processed.error());
  Processed& p = *processed;
  for (auto& value : p) {
    if (!value) value = "*";
  }
  UrlPattern pattern;
  // Errors are prefixed with the component name and its pattern text. On success the compiled
  // component replaces the default one.
  auto compile = [&](UrlComponent c, const char* what, const url_syntax::EncodingCallback& encode,
                     const Options& component_options) -> std::expected<void, std::string> {
    auto component = compile_component(*p[idx(c)], encode, component_options);
    if (!component)
      return std::unexpected(std::string(what) + " pattern \"" + *p[idx(c)] + "\": " + component.error());
    pattern.components_[idx(c)] = std::move(*component);
    return {};
  };
  // Only pathname, search and hash honour ignore_case. Protocol, username, password, hostname and
  // port always compile case-sensitively.
  Options with_case = kDefaultOptions;
  with_case.ignore_case = options.ignore_case;
  Options path_options = kPathnameOptions;
  path_options.ignore_case = options.ignore_case;
  // Adapts canonicalize_port to the single-argument callback, so no protocol is passed while
  // compiling.
  const url_syntax::EncodingCallback port_encode = [](std::string_view v) { return canonicalize_port(v); };

  std::expected<void, std::string> r;
  // The || chain stops at the first failing component, and r then holds its error.
  if (!(r = compile(UrlComponent::Protocol, "protocol", canonicalize_protocol, kDefaultOptions)) ||
      !(r = compile(UrlComponent::Username, "username", canonicalize_username, kDefaultOptions)) ||
      !(r = compile(UrlComponent::Password, "password", canonicalize_password, kDefaultOptions)) ||
      !(r = compile(UrlComponent::Hostname, "hostname",
                    hostname_pattern_is_ipv6(*p[idx(UrlComponent::Hostname)]) ? canonicalize_ipv6_hostname
                                                                              : canonicalize_hostname,
                    kHostnameOptions)) ||
      !(r = compile(UrlComponent::Port, "port", port_encode, kDefaultOptions))) {
    return std::unexpected(r.error());
  }
  // A port that canonicalises to the protocol's default port is no port at all, as in a parsed
  // URL; deciding on the canonical text keeps the pattern text stable when compiled again.
  const auto& scheme = pattern.components_[idx(UrlComponent::Protocol)];
  const auto& port = pattern.components_[idx(UrlComponent::Port)];
  if (scheme.kind == Component::Kind::Exact && port.kind == Component::Kind::Exact &&
      default_port(scheme.exact) && port.exact == std::to_string(*default_port(scheme.exact))) {
    p[idx(UrlComponent::Port)] = "";
    if (!(r = compile(UrlComponent::Port, "port", port_encode, kDefaultOptions)))
      return std::unexpected(r.error());
  }
  // Special-scheme protocols, including wildcards that accept one, get the "/"-separated pathname
  // options. Others are treated as opaque paths with default options.
  if (protocol_matches_special_scheme(pattern.components_[idx(UrlComponent::Protocol)])) {
    r = compile(UrlComponent::Pathname, "pathname", canonicalize_pathname, path_options);
  } else {
    r = compile(UrlComponent::Pathname, "pathname", canonicalize_opaque_pathname, with_case);
  }
  // r first carries the result of the pathname compile.
  if (!r || !(r = compile(UrlComponent::Search, "search", canonicalize_search, with_case)) ||
      !(r = compile(UrlComponent::Hash, "hash", canonicalize_hash, with_case))) {
    return std::unexpected(r.error());
  }
  return pattern;
}

// True when any component contains a custom regexp group.
bool UrlPattern::has_regexp_groups() const {
  for (const auto& c : components_) {
    if (c.has_regexp_groups) return true;
  }
  return false;
}

// Any and Exact never touch the regex. A Regex component without a compiled regex matches nothing.
// A default Component is Exact with empty text, so it accepts only "".
bool UrlPattern::Component::matches(std::string_view input) const {
  switch (kind) {
    case Kind::Any:
      return true;
    case Kind::Exact:
      return input == exact;
    case Kind::Regex:
      break;
  }
  return regex && regex->matches(input);
}

// A component with no regex falls back to matches and reports no groups. Otherwise each captured
// group is paired with its name, and an empty capture whose group is flagged in empty_is_unset
// becomes nullopt. Matching "" against ":id?" therefore gives id unset. Only as many groups as
// both lists hold are reported.
std::optional<UrlPatternComponentResult> UrlPattern::Component::exec(std::string_view input) const {
  if (!regex) {
    if (!matches(input)) return std::nullopt;
    return UrlPatternComponentResult{std::string(input), {}};
  }
  auto groups = regex->exec(input);
  if (!groups) return std::nullopt;
  UrlPatternComponentResult result;
  result.input = std::string(input);
  for (std::size_t i = 0; i < names.size() && i < groups->size(); ++i) {
    auto& value = (*groups)[i];
    if (value && value->empty() && empty_is_unset[i]) value.reset();
    result.groups.emplace_back(names[i], std::move(value));
  }
  return result;
}

// Protocol, hostname and port are checked first. An absent host, port, query or fragment is
// compared as empty text. No captures are collected.
bool UrlPattern::test(const WhatwgUrl& url) const {
  const auto& c = components_;
  if (!c[idx(UrlComponent::Protocol)].matches(url.scheme)) return false;
  if (!c[idx(UrlComponent::Hostname)].matches(url.host ? std::string_view(*url.host) : std::string_view{})) {
    return false;
  }
  if (!c[idx(UrlComponent::Port)].matches(url.port ? std::string_view(url.port_text())
                                                   : std::string_view{})) {
    return false;
  }
  return c[idx(UrlComponent::Username)].matches(url.username) &&
         c[idx(UrlComponent::Password)].matches(url.password) &&
         c[idx(UrlComponent::Pathname)].matches(url.path) &&
         c[idx(UrlComponent::Search)].matches(url.query ? std::string_view(*url.query)
                                                        : std::string_view{}) &&
         c[idx(UrlComponent::Hash)].matches(url.fragment ? std::string_view(*url.fragment)
                                                         : std::string_view{});
}

// Text that does not parse as an absolute URL never matches.
bool UrlPattern::test(std::string_view url) const {
  auto parsed = parse_url(url);
  return parsed && test(*parsed);
}

// Every component must match. The first one that fails ends the match with nullopt.
std::optional<UrlPatternResult> UrlPattern::match(
    const std::array<std::string, kUrlComponentCount>& inputs) const {
  UrlPatternResult result;
  for (auto c : kComponents) {
    auto r = components_[idx(c)].exec(inputs[idx(c)]);
    if (!r) return std::nullopt;
    result.components[idx(c)] = std::move(*r);
  }
  return result;
}

// An unparsable base or URL gives nullopt rather than an error. Absent host, query and fragment
// are matched as empty text.
std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url,
                                                 std::optional<std::string_view> base_url) const {
  std::optional<WhatwgUrl> base;
  if (base_url) {
    auto parsed = parse_url(*base_url);
    if (!parsed) return std::nullopt;
    base = std::move(*parsed);
  }
  auto parsed = parse_url(url, base ? &*base : nullptr);
  if (!parsed) return std::nullopt;
  return match({parsed->scheme, parsed->username, parsed->password, parsed->host.value_or(""),
                parsed->port_text(), parsed->path, parsed->query.value_or(""),
                parsed->fragment.value_or("")});
}

// Every component starts as "", so a component neither given nor taken from a base is matched as
// empty text. A canonicalisation failure gives nullopt.
std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  Processed start;
  for (auto& s : start) s = "";
  auto processed = process_init(input, InitType::Url, start);
  if (!processed) return std::nullopt;
  std::array<std::string, kUrlComponentCount> inputs;
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) inputs[i] = (*processed)[i].value_or("");
  return match(inputs);
}

std::expected<UrlPattern, std::string> compile_remote_pattern(std::string_view text) {
  auto init = parse_constructor_string(text);
  if (!init) return std::unexpected(init.error());
  if (!init->protocol) return std::unexpected("pattern \"" + std::string(text) + "\" has no protocol");
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  return UrlPattern::create(*init);
}

}  // namespace velkora::acl
