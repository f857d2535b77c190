#include "platform/util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

using velkora::util::Base64Padding;
using velkora::util::decode_base64;

namespace {

std::optional<std::string> decoded(std::string_view text, Base64Padding padding) {
  auto bytes = decode_base64(text, padding);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

TEST(Base64, DecodesStandardTextInBothModes) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"AP8=", std::string("\x00\xff", 2)},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(decoded(text, Base64Padding::Required), bytes) << text;
    EXPECT_EQ(decoded(text, Base64Padding::Optional), bytes) << text;
  }
}

TEST(Base64, PaddingMayBeLeftOutOnlyWhenOptional) {
  const std::pair<std::string_view, std::string> cases[] = {{"Zg", "f"}, {"Zm8", "fo"}, {"Zm9vYg", "foob"}};
  for (const auto& [text, bytes] : cases) {
    EXPECT_FALSE(decoded(text, Base64Padding::Required)) << text;
    EXPECT_EQ(decoded(text, Base64Padding::Optional), bytes) << text;
  }
}

TEST(Base64, RefusesEverythingElseInBothModes) {
  const std::string_view cases[] = {
      "Z",      // a lone character is no byte
      "Zm9vY",  // nor is one after full groups
      "Zg=",    // too little padding
      "Zg===",  // too much
      "Zm9v=",  // padding after a full group
      "=",          "==", "====",
      "Zg==Zg==",    // padding in the middle
      "Zh==",        // unused bits not zero
      "Zm9=",        //
      " Zg==",       // anything around the text
      "Zg==\n",      //
      "Zm9v\nYmFy",  // line breaks
      "Zg-_",        // the URL alphabet
      "Zm9v\xff",    //
  };
  for (const auto text : cases) {
    EXPECT_FALSE(decoded(text, Base64Padding::Required)) << text;
    EXPECT_FALSE(decoded(text, Base64Padding::Optional)) << text;
  }
  EXPECT_FALSE(decoded(std::string_view("Zg\0=", 4), Base64Padding::Optional));
}
