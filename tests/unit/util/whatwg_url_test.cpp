// The URL parser that turns a page's address into the components patterns match against.
#include "platform/util/whatwg_url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;
using velkora::util::parse_url;

struct HrefCase {
  // input is a string_view so the sv-suffixed literals keep their embedded NUL bytes; read as a
  // plain C string, those rows would stop at the first NUL and test a shorter URL.
  std::string_view input;  // may hold a NUL
  // When base is null, the input is parsed with no base, so only absolute inputs can succeed; this
  // is why "/x" with no base is expected to fail.
  const char* base;        // nullptr: absolute
  // A null href marks a row as passing only when parsing fails; any other value is the exact
  // serialisation the parser must produce.
  const char* href;        // nullptr: must fail
};

// Rows are grouped by the parser stage they exercise. Each row is checked on its own, so the order
// of rows does not matter.
const HrefCase kCases[] = {
    // schemes, default ports, case
    {"HTTP://Example.COM:80/a", nullptr, "http://example.com/a"},
    {"https://example.com:443", nullptr, "https://example.com/"},
    {"http://127.0.0.1:0003000/x", nullptr, "http://127.0.0.1:3000/x"},
    {"ws://h:80/", nullptr, "ws://h/"},
    {"foo://h:80/", nullptr, "foo://h:80/"},
    {"  http://h/\t\n", nullptr, "http://h/"},
    // IPv4 number forms
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1./", nullptr, "http://127.0.0.1/"},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    // IPv6
    {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[::1/", nullptr, nullptr},
    {"http://[1::2::3]/", nullptr, nullptr},
    // hosts
    {"http://caf\xC3\xA9.example/", nullptr, "http://xn--caf-dma.example/"},
    {"http://a%2Eb/", nullptr, "http://a.b/"},
    {"http://a b/", nullptr, nullptr},
    {"http://a%25b/", nullptr, nullptr},
    {"http:///x", nullptr, "http://x/"},
    {"http://", nullptr, nullptr},
    {"http://user@/", nullptr, nullptr},
    {"foo://a b/", nullptr, nullptr},
    // a NUL, encoded or raw, is a forbidden code point wherever it sits in a domain
    {"http://127.0.0.1%00.attacker.example.\xC3\xA9:3000/", nullptr, nullptr},
    {"http://127.1\0\xE2\x80\x8B:3000/"sv, nullptr, nullptr},
    {"http://a\0b/"sv, nullptr, nullptr},
    {"http://ex%01ample.com/", nullptr, nullptr},
    {"http://ex\xC3\xA9%7F.com/", nullptr, nullptr},
    // UTS #46 without STD3 rules and without hyphen checks, non-transitional
    {"http://\xE2\x98\x83.net/", nullptr, "http://xn--n3h.net/"},
    {"http://xn--n3h.net/", nullptr, "http://xn--n3h.net/"},
    {"http://\xC3\xA9-.com/", nullptr, "http://xn----9fa.com/"},
    {"http://-\xC3\xA9.com/", nullptr, "http://xn----bga.com/"},
    {"http://\xC2\xBC.com/", nullptr, "http://xn--14-c6t.com/"},
    {"http://Fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},
    {"http://\xEF\xBC\xA5X.com/", nullptr, "http://ex.com/"},
    {"http://xn--a.com/", nullptr, nullptr},
    {"http://a\xE2\x80\x8C"
     "b.com/",
     nullptr, nullptr},
    {"http://%FF.com/", nullptr, nullptr},
    // credentials, ports
    {"http://u:p@h/", nullptr, "http://u:p@h/"},
    {"http://a@b@h/", nullptr, "http://a%40b@h/"},
    {"http://h:65536/", nullptr, nullptr},
    {"http://h:3x/", nullptr, nullptr},
    // paths and percent-encoding
    {"http://h/a/./b/../c/%2e%2E/d", nullptr, "http://h/a/d"},
    {"http://h\\a\\b", nullptr, "http://h/a/b"},
    {"http://h/ \"<>`{}^?q q'#f `", nullptr, "http://h/%20%22%3C%3E%60%7B%7D%5E?q%20q%27#f%20%60"},
    {"http://h/caf\xC3\xA9", nullptr, "http://h/caf%C3%A9"},
    {"foo://h/a?b'c", nullptr, "foo://h/a?b'c"},
    // opaque paths
    {"data:text/html,<p>hi</p>", nullptr, "data:text/html,<p>hi</p>"},
    {"mailto:a@b", nullptr, "mailto:a@b"},
    {"javascript:alert(1)#x", nullptr, "javascript:alert(1)#x"},
    // relative references
    {"../c?x", "http://h/a/b/", "http://h/a/c?x"},
    {"//other/p", "https://h/a", "https://other/p"},
    {"?q", "http://h/a/b", "http://h/a/b?q"},
    {"#f", "http://h/a?q", "http://h/a?q#f"},
    {"/x", nullptr, nullptr},
    {"x", "data:text/plain,a", nullptr},
    // file URLs
    {"file:///C|/a/../..", nullptr, "file:///C:/"},
    {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts"},
    {"file:c:\\x", nullptr, "file:///c:/x"},
    // not UTF-8
    {"http://h/\xFF", nullptr, nullptr},
};

TEST(WhatwgUrl, ParsesAndSerialisesLikeTheUrlStandard) {
  for (const auto& c : kCases) {
    std::optional<velkora::util::WhatwgUrl> base;
    // value() is taken without a check, so every base string in the table must itself parse for
    // the test to run.
    if (c.base) base = parse_url(c.base).value();
    // A null pointer is passed when the row has no base, so the input must stand as an absolute
    // URL.
    auto url = parse_url(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      // The streamed message is evaluated only when the assertion fails, which means url holds a
      // value. href() is therefore called only on an unexpected success. PrintToString shows NUL
      // and control bytes in escaped form.
      EXPECT_FALSE(url) << testing::PrintToString(std::string(c.input)) << " parsed as " << url->href();
    } else if (!url) {
      ADD_FAILURE() << c.input << " failed: " << url.error();
    } else {
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

// A pattern's fixed hostname text is canonicalised as the host of a special URL; what no such
// host can hold is refused, so that no pattern silently matches nothing.
struct HostnameCase {
  std::string_view input;
  // A null canonical means canonicalize_hostname must return no value for that input.
  const char* canonical;  // nullptr: refused
};

// Inputs are bare hostname text, not URLs. Tabs, newlines and carriage returns are stripped, so
// "a\tb\n\r" gives "ab". Other control bytes, raw or percent-encoded NUL, incomplete escapes,
// spaces and colons are refused.
const HostnameCase kHostnames[] = {
    {"Example.COM", "example.com"},
    {"caf\xC3\xA9", "xn--caf-dma"},
    {"caf%C3%A9", "xn--caf-dma"},
    {"\xE2\x98\x83", "xn--n3h"},
    {"0x7f.1", "127.0.0.1"},
    {"[0:0::1]", "[::1]"},
    {"a\tb\n\r", "ab"},
    {"fil%2E", "fil."},
    {"a\x01"
     "b",
     nullptr},
    {"a\x1f"
     "b",
     nullptr},
    {"a\x7f"
     "b",
     nullptr},
    {"a\0b"sv, nullptr},
    {"a%00b", nullptr},
    {"a%b", nullptr},
    {"a%2", nullptr},
    {"a b", nullptr},
    {"a:b", nullptr},
    {"xn--a", nullptr},
};

TEST(WhatwgUrl, CanonicalisesPatternHostnamesAsUrlHosts) {
  for (const auto& c : kHostnames) {
    auto host = velkora::util::canonicalize_hostname(c.input);
    if (c.canonical == nullptr) {
      // As in the URL test, *host is only streamed when the assertion fails, which is when a
      // refused input unexpectedly produced a host.
      EXPECT_FALSE(host) << testing::PrintToString(std::string(c.input)) << " gave " << *host;
    } else if (!host) {
      ADD_FAILURE() << testing::PrintToString(std::string(c.input)) << " failed: " << host.error();
    } else {
      EXPECT_EQ(*host, c.canonical) << testing::PrintToString(std::string(c.input));
    }
  }
}

TEST(WhatwgUrl, ExposesTheComponentsPatternsMatch) {
  // Components are read as fields rather than through href. The port is read through port_text()
  // as "3000", and the query and fragment are stored without their leading ? and #.
  auto url = parse_url("http://127.0.0.1:3000/app/page?x=1#y");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port_text(), "3000");
  EXPECT_EQ(url->path, "/app/page");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "y");
  EXPECT_FALSE(url->opaque_path);

  // A data: URL takes the opaque-path route. It has no host, and path holds everything after the
  // scheme's colon, here ",x".
  auto data = parse_url("data:,x");
  ASSERT_TRUE(data) << data.error();
  EXPECT_FALSE(data->host);
  EXPECT_TRUE(data->opaque_path);
  EXPECT_EQ(data->path, ",x");
}

}  // namespace
