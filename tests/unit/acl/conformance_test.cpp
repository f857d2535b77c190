// Runs the web-platform-tests URL pattern data against UrlPattern. Each entry is checked the way
// the data's own harness does it (construction errors, component pattern texts with the
// harness's defaults, test()/exec() with per-component inputs and groups).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/acl/url_pattern.hpp"

namespace {

using nlohmann::json;
using velkora::acl::kUrlComponentCount;
using velkora::acl::parse_url;
using velkora::acl::UrlComponent;
using velkora::acl::UrlPattern;
using velkora::acl::UrlPatternInit;
using velkora::acl::UrlPatternOptions;
using velkora::acl::UrlPatternResult;

// The entries known to fail, each with the hostname pattern it gives (so a reordered data file
// shows): hostnames with a code point the URL hostname setter cuts at or strips, which the data
// expects as that setter treats them. Any other entry failing, or one of these passing, fails
// the test.
struct KnownFailure {
  std::size_t index;
  const char* hostname;
};
constexpr KnownFailure kKnownFailures[] = {
    {276, "bad#hostname"},  {277, "bad%hostname"},  {278, "bad/hostname"},
    {289, "bad\nhostname"}, {290, "bad\rhostname"}, {291, "bad\thostname"},
};

constexpr const char* kNames[kUrlComponentCount] = {"protocol", "username", "password", "hostname",
                                                    "port",     "pathname", "search",   "hash"};

UrlPatternInit to_init(const json& dict) {
  UrlPatternInit init;
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) {
    if (dict.contains(kNames[i])) init[static_cast<UrlComponent>(i)] = dict[kNames[i]].get<std::string>();
  }
  if (dict.contains("baseURL")) init.base_url = dict["baseURL"].get<std::string>();
  return init;
}

UrlPatternOptions to_options(const json& dict) {
  UrlPatternOptions options;
  if (dict.contains("ignoreCase")) options.ignore_case = dict["ignoreCase"].get<bool>();
  return options;
}

// The constructor's argument forms: (input, baseURL?, options?) and (input, options?). Other
// shapes are type errors at the call boundary, as the data expects.
std::expected<UrlPattern, std::string> construct(const json& args) {
  if (args.empty()) return UrlPattern::create(UrlPatternInit{});
  const json& input = args[0];
  if (input.is_object()) {
    if (args.size() == 1) return UrlPattern::create(to_init(input));
    if (args.size() == 2 && args[1].is_object())
      return UrlPattern::create(to_init(input), to_options(args[1]));
    return std::unexpected("a dictionary input takes no base URL");
  }
  const std::string text = input.get<std::string>();
  if (args.size() == 1) return UrlPattern::create(text);
  if (args[1].is_object()) {
    if (args.size() > 2) return std::unexpected("options must be the last argument");
    return UrlPattern::create(text, std::nullopt, to_options(args[1]));
  }
  const std::string base = args[1].get<std::string>();
  if (args.size() == 2) return UrlPattern::create(text, base);
  if (!args[2].is_object()) return std::unexpected("options must be a dictionary");
  return UrlPattern::create(text, base, to_options(args[2]));
}

// exec() over the data's input forms; an error for a dictionary followed by a base URL.
std::expected<std::optional<UrlPatternResult>, std::string> run_exec(const UrlPattern& pattern,
                                                                     const json& inputs) {
  if (inputs.empty()) return pattern.exec(UrlPatternInit{});
  if (inputs[0].is_object()) {
    if (inputs.size() > 1) return std::unexpected("a dictionary input takes no base URL");
    return pattern.exec(to_init(inputs[0]));
  }
  if (inputs.size() > 1) return pattern.exec(inputs[0].get<std::string>(), inputs[1].get<std::string>());
  return pattern.exec(inputs[0].get<std::string>());
}

bool run_test(const UrlPattern& pattern, const json& inputs) {
  if (inputs.size() == 1 && inputs[0].is_string()) return pattern.test(inputs[0].get<std::string>());
  auto r = run_exec(pattern, inputs);
  return r && r->has_value();
}

bool listed(const json& entry, const char* component) {
  if (!entry.contains("exactly_empty_components")) return false;
  for (const auto& c : entry["exactly_empty_components"]) {
    if (c == component) return true;
  }
  return false;
}

// The pattern text the harness expects for a component the entry does not spell out.
std::string default_expected(const json& entry, std::size_t i) {
  static const std::map<std::string, std::vector<std::string>> kEarlier = {
      {"protocol", {}},
      {"username", {}},
      {"password", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  const std::string name = kNames[i];
  const json& args = entry["pattern"];
  const json* first = args.empty() ? nullptr : &args[0];
  std::optional<velkora::acl::WhatwgUrl> base;
  if (first && first->is_object() && first->contains("baseURL")) {
    base = parse_url((*first)["baseURL"].get<std::string>()).value();
  } else if (args.size() > 1 && args[1].is_string()) {
    base = parse_url(args[1].get<std::string>()).value();
  }
  if (listed(entry, name.c_str())) return "";
  if (first && first->is_object() && first->contains(name) && !(*first)[name].get<std::string>().empty()) {
    return (*first)[name].get<std::string>();
  }
  if (first && first->is_object()) {
    for (const auto& earlier : kEarlier.at(name)) {
      if (first->contains(earlier)) return "*";
    }
  }
  if (base && name != "username" && name != "password") {
    switch (static_cast<UrlComponent>(i)) {
      case UrlComponent::Protocol:
        return base->scheme;
      case UrlComponent::Hostname:
        return base->host.value_or("");
      case UrlComponent::Port:
        return base->port_text();
      case UrlComponent::Pathname:
        return base->path;
      case UrlComponent::Search:
        return base->query.value_or("");
      case UrlComponent::Hash:
        return base->fragment.value_or("");
      default:
        break;
    }
  }
  return "*";
}

std::string groups_text(const velkora::acl::UrlPatternComponentResult& r) {
  json out = json::object();
  for (const auto& [name, value] : r.groups) out[name] = value ? json(*value) : json(nullptr);
  return out.dump();
}

// Checks one entry; returns the reasons it failed (empty when it passed).
std::vector<std::string> check_entry(const json& entry) {
  std::vector<std::string> failures;
  auto pattern = construct(entry["pattern"]);
  const json expected_obj = entry.value("expected_obj", json::object());
  if (expected_obj == "error") {
    if (pattern) failures.push_back("construction succeeded but should fail");
    return failures;
  }
  if (!pattern) {
    failures.push_back("construction failed: " + pattern.error());
    return failures;
  }
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) {
    const std::string expected = expected_obj.contains(kNames[i]) ? expected_obj[kNames[i]].get<std::string>()
                                                                  : default_expected(entry, i);
    const std::string& actual = pattern->pattern(static_cast<UrlComponent>(i));
    if (actual != expected) {
      failures.push_back(std::string(kNames[i]) + " pattern is \"" + actual + "\", expected \"" + expected +
                         "\"");
    }
  }
  if (!entry.contains("expected_match")) return failures;
  if (!entry.contains("inputs")) {
    failures.push_back("entry expects a match but gives no inputs");
    return failures;
  }
  const json& inputs = entry["inputs"];
  const json& expected_match = entry["expected_match"];
  auto exec = run_exec(*pattern, inputs);
  if (expected_match == "error") {
    if (exec) failures.push_back("exec succeeded but should fail");
    return failures;
  }
  if (!exec) {
    failures.push_back("exec failed: " + exec.error());
    return failures;
  }
  if (run_test(*pattern, inputs) != !expected_match.is_null()) failures.push_back("test() disagrees");
  if (expected_match.is_null()) {
    if (exec->has_value()) failures.push_back("matched but should not");
    return failures;
  }
  if (!exec->has_value()) {
    failures.push_back("did not match");
    return failures;
  }
  const UrlPatternResult& result = **exec;
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) {
    json want;
    if (expected_match.contains(kNames[i])) {
      want = expected_match[kNames[i]];
    } else {
      want = {{"input", ""}, {"groups", json::object()}};
      if (!listed(entry, kNames[i])) want["groups"]["0"] = "";
    }
    const auto& got = result.components[i];
    json got_groups = json::parse(groups_text(got));
    if (got.input != want["input"].get<std::string>() || got_groups != want["groups"]) {
      failures.push_back(std::string(kNames[i]) + " result is " + json::string_t(got.input) + " " +
                         got_groups.dump() + ", expected " + want.dump());
    }
  }
  return failures;
}

json load_data() {
  std::ifstream in(std::string(VELKORA_TESTDATA_DIR) + "/wpt/urlpatterntestdata.json");
  EXPECT_TRUE(in.good()) << "conformance data missing";
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

const KnownFailure* known_failure(std::size_t index) {
  for (const auto& known : kKnownFailures) {
    if (known.index == index) return &known;
  }
  return nullptr;
}

TEST(UrlPatternConformance, PassesTheWebPlatformTestsDataButTheKnownFailures) {
  const json data = load_data();
  ASSERT_TRUE(data.is_array());
  int passed = 0;
  std::string failed_indices;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto failures = check_entry(data[i]);
    const KnownFailure* known = known_failure(i);
    if (failures.empty()) {
      ++passed;
      EXPECT_EQ(known, nullptr) << "entry " << i << " now passes: take it off kKnownFailures\n"
                                << data[i].dump();
      continue;
    }
    failed_indices += " " + std::to_string(i);
    std::string reasons;
    for (const auto& f : failures) reasons += "\n    " + f;
    EXPECT_NE(known, nullptr) << "entry " << i << " fails and is not a known failure (fix it, or add it to "
                              << "kKnownFailures with the reason): " << data[i].dump() << reasons;
  }
  std::cout << "passed " << passed << " of " << data.size() << "; failed:" << failed_indices << "\n";
  for (const auto& known : kKnownFailures) {
    ASSERT_LT(known.index, data.size()) << "kKnownFailures names an entry past the data's end";
    const json& pattern = data[known.index]["pattern"];
    const bool same_entry = pattern.size() == 1 && pattern[0].is_object() &&
                            pattern[0].contains("hostname") && pattern[0]["hostname"] == known.hostname;
    EXPECT_TRUE(same_entry) << "entry " << known.index
                            << " is no longer the one kKnownFailures means (hostname "
                            << json(known.hostname).dump() << "): " << data[known.index].dump()
                            << "; update the list";
  }
}

}  // namespace
