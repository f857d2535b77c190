/*
 * Checks the data: URLs that show a startup error page for each server status number, and the
 * helpers that turn exit statuses and server statuses into text. A small local decoder reverses
 * the percent-encoding so the tests can search the HTML as a browser would read it. Every byte
 * value is tried as a kind, and kinds without a page of their own must produce the same URL as
 * kind 2.
 */
#include "src/server/error_page.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/context/build_settings.hpp"
#include "src/server/process.hpp"
#include "src/server/readiness.hpp"

using namespace velkora::server;

namespace {

// Decodes %XX escapes, as a browser reads a data: URL's payload.
std::string decode(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    // A '%' needs two more characters after it to be decoded; e.g. for "%41" the size is 3, i is 0
    // and 2 < 3 holds, giving 'A'. Nearer the end, the '%' is copied as is.
    if (url[i] == '%' && i + 2 < url.size()) {
      // std::stoi in base 16 reads the two digits; e.g. "3C" gives 60, the '<' character.
      out.push_back(static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits just consumed; the loop's ++i steps past the second one.
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

// Its length is where the encoded page body starts in every URL.
constexpr std::string_view kPrefix = "data:text/html;charset=utf-8,";

}  // namespace

TEST(ErrorPage, EveryUrlIsPlainAsciiWithTheFixedStart) {
  // All 256 byte values are tried, so no kind, known or not, may yield a URL with spaces, control
  // bytes, non-ASCII bytes, '+' or '#'.
  for (int kind = 0; kind < 256; ++kind) {
    const std::string url = error_page_url(static_cast<std::uint8_t>(kind));
    ASSERT_TRUE(url.starts_with("data:text/html;charset=utf-8,%3C%21doctype%20html%3E")) << kind;
    for (char c : url.substr(kPrefix.size())) {
      const auto u = static_cast<unsigned char>(c);
      // Only printable ASCII without the space passes: 0x21 through 0x7e.
      ASSERT_TRUE(u > 0x20 && u < 0x7f) << kind;
      // A '+' can be read as a space, and a '#' would start a fragment that cuts the page short.
      ASSERT_NE(c, '+');
      ASSERT_NE(c, '#');
    }
  }
}

TEST(ErrorPage, KindsChooseTheirTexts) {
  // Kinds 1, 2 and 3 are PortInUse, Crashed and TimedOut, the numbers the ServerStatus test below
  // pins.
  const std::string port_in_use = decode(error_page_url(1).substr(kPrefix.size()));
  const std::string crashed = decode(error_page_url(2).substr(kPrefix.size()));
  const std::string timed_out = decode(error_page_url(3).substr(kPrefix.size()));
  const std::string email(velkora::context::kSupportEmail);

  EXPECT_NE(port_in_use.find("<h2>Velkora couldn\u2019t start</h2><p>Another program is using port 3000"),
            std::string::npos);
  // Only the port-in-use page omits the contact address; the other two end with it.
  EXPECT_EQ(port_in_use.find(email), std::string::npos);
  EXPECT_TRUE(port_in_use.ends_with("and open Velkora again.</p></body>"));

  EXPECT_NE(timed_out.find("<h2>Velkora is taking too long to start</h2>"), std::string::npos);
  EXPECT_TRUE(timed_out.ends_with("write to " + email + ".</p></body>"));

  EXPECT_NE(crashed.find("<h2>Velkora couldn\u2019t start</h2><p>Its local server stopped unexpectedly."
                         "</p><p>Quit Velkora and open it again."),
            std::string::npos);
  EXPECT_TRUE(crashed.ends_with("write to " + email + ".</p></body>"));

  // Kind 0 (Ready) and out-of-range kinds fall back to the crashed page.
  for (int kind : {0, 4, 255}) EXPECT_EQ(error_page_url(static_cast<std::uint8_t>(kind)), error_page_url(2));
}

TEST(ErrorPage, EncodesBytesAsTheBrowserExpects) {
  const std::string url = error_page_url(2);
  // The right single quote is sent as its three UTF-8 bytes, each percent-encoded.
  EXPECT_NE(url.find("Velkora%20couldn%E2%80%99t%20start"), std::string::npos);
  EXPECT_NE(url.find("color%3A%23222"), std::string::npos);
  std::string email(velkora::context::kSupportEmail);
  std::string encoded_email;
  // Only '@' is encoded in the expected form, so this check relies on the address holding no other
  // character that would be escaped.
  for (char c : email) encoded_email += c == '@' ? std::string("%40") : std::string(1, c);
  EXPECT_NE(url.find(encoded_email + ".%3C%2Fp%3E%3C%2Fbody%3E"), std::string::npos);

  const std::string page = decode(url.substr(kPrefix.size()));
  const std::string head =
      "<!doctype html><meta charset=utf-8><title>Velkora</title><body style=\"font-family:-apple-system,"
      "system-ui,sans-serif;max-width:34em;margin:18vh auto;padding:0 24px;line-height:1.5;color:#222\"><h2>";
  // Pins the head's length, so a change to the shared opening markup shows up here as well as in
  // the comparison below.
  EXPECT_EQ(head.size(), 196u);
  EXPECT_TRUE(page.starts_with(head));
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(ExitStatusText, NamesExitCodesSignalsAndCores) {
  // Statuses follow the wait() layout: the exit code sits in the second byte, the signal number in
  // the low seven bits, and 0x80 marks a core dump; e.g. 1 << 8 is 256, which is exit code 1.
  EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(15), "signal: 15 (SIGTERM)");
  EXPECT_EQ(exit_status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(exit_status_text(40), "signal: 40");  // real-time signals have no name here
}

TEST(ServerStatus, NumbersAndNames) {
  // The numbers are pinned because error_page_url takes the status as a plain byte.
  EXPECT_EQ(static_cast<int>(ServerStatus::Ready), 0);
  EXPECT_EQ(static_cast<int>(ServerStatus::PortInUse), 1);
  EXPECT_EQ(static_cast<int>(ServerStatus::Crashed), 2);
  EXPECT_EQ(static_cast<int>(ServerStatus::TimedOut), 3);
  EXPECT_EQ(status_name(ServerStatus::Ready), "Ready");
  EXPECT_EQ(status_name(ServerStatus::PortInUse), "PortInUse");
  EXPECT_EQ(status_name(ServerStatus::Crashed), "Crashed");
  EXPECT_EQ(status_name(ServerStatus::TimedOut), "TimedOut");
}
