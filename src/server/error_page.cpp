/*
 * Builds a start-up error page as one HTML string and returns it as a data: URL. The `kind` number
 * picks the title and message, and two of the three messages carry the support address from the
 * build settings. Every byte except letters, digits and a few punctuation marks is
 * percent-encoded, so the whole page fits in one URL.
 */
#include "src/server/error_page.hpp"

#include <string_view>

#include "src/context/build_settings.hpp"

namespace velkora::server {
namespace {

constexpr std::string_view kHead =
    "<!doctype html><meta charset=utf-8><title>Velkora</title><body "
    "style=\"font-family:-apple-system,system-ui,sans-serif;max-width:34em;margin:18vh auto;padding:0 "
    "24px;line-height:1.5;color:#222\"><h2>";

// Letters, digits and ( ) , - . _ pass through unchanged. Every other byte is escaped, including
// each byte of a multi-byte UTF-8 character.
bool keeps_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '(' || c == ')' ||
         c == ',' || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string error_page_url(std::uint8_t kind) {
  const std::string support(context::kSupportEmail);
  std::string title, message;
  // Each message holds "</p><p>" so that, once wrapped below, it shows as two paragraphs.
  if (kind == 3) {
    title = "Velkora is taking too long to start";
    message =
        "Its local server didn\u2019t come up in time. This can happen on the first launch or on a busy "
        "computer.</p><p>Quit Velkora and open it again. If it keeps happening, write to " +
        support + ".";
  } else if (kind == 1) {
    title = "Velkora couldn\u2019t start";
    message =
        "Another program is using port 3000 on this computer, which Velkora needs. For your safety, Velkora "
        "won\u2019t load whatever is running there.</p><p>Quit the other program (often a local development "
        "server) and open Velkora again.";
  } else {
    title = "Velkora couldn\u2019t start";
    message =
        "Its local server stopped unexpectedly.</p><p>Quit Velkora and open it again. If it keeps happening, "
        "write to " +
        support + ".";
  }
  std::string page;
  // 19 is the fixed markup appended around title and message: "</h2><p>" (8) plus "</p></body>"
  // (11).
  page.reserve(kHead.size() + title.size() + message.size() + 19);
  page.append(kHead).append(title).append("</h2><p>").append(message).append("</p></body>");

  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "data:text/html;charset=utf-8,";
  // Twice the page size is only a first reservation: an escape takes three bytes, so the string
  // may still grow.
  url.reserve(url.size() + page.size() * 2);
  for (unsigned char c : page) {
    if (keeps_byte(c)) {
      url.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // The form encoder writes "+" for a space; a data: URL reads it literally, so the
      // final pass turns every one into "%20".
      url.append("%20");
    } else {
      // Two upper-case hex digits per byte, high nibble first: '<' (0x3C) becomes "%3C", and the
      // curly apostrophe's UTF-8 bytes E2 80 99 become "%E2%80%99".
      url.push_back('%');
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 15]);
    }
  }
  return url;
}

}  // namespace velkora::server
