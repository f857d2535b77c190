/*
 * Parses URL text the way browsers do into a WhatwgUrl and writes it back out, and canonicalises
 * single URL components. parse_url checks that the bytes are UTF-8, strips outer controls and
 * embedded tabs and newlines, then runs a state machine with one cursor over the input. Each state
 * either consumes characters, hands the current one to another state by stepping the cursor back,
 * or rewinds to re-scan text. Hosts go through the IPv6, IPv4, IDNA and opaque-host parsers, and
 * each component is percent-encoded with its own byte set. The canonicalisers apply those same
 * encode sets, host rules and path rules to lone values.
 */
#include "platform/util/whatwg_url.hpp"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/util/text.hpp"

namespace velkora::util {
namespace {

// Returned by the position readers once the cursor is outside the input; real bytes never read as
// negative because they are widened as unsigned char.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers pass only hex digits; OR-ing 0x20 folds 'A'-'F' onto 'a'-'f', so 'B' gives 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Folds only ASCII letters; other bytes, including UTF-8 lead and continuation bytes, pass through
// unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Percent-encode sets, one bit per ASCII byte; every non-ASCII byte is always encoded.
using EncodeSet = std::array<bool, 128>;

// Every set starts with the C0 controls (0x00-0x1F) and DEL, then marks the extra characters; a
// byte is escaped when its entry is true.
constexpr EncodeSet make_set(std::string_view extra) {
  EncodeSet set{};
  for (int i = 0; i < 0x20; ++i) set[static_cast<std::size_t>(i)] = true;
  set[0x7f] = true;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// Escapes only controls, DEL and non-ASCII bytes, so spaces and punctuation stay literal; opaque
// hosts and opaque paths use it.
constexpr EncodeSet kC0Control = make_set("");
constexpr EncodeSet kFragment = make_set(" \"<>`");
constexpr EncodeSet kQuery = make_set(" \"#<>");
// Special schemes also escape the apostrophe in queries.
constexpr EncodeSet kSpecialQuery = make_set(" \"#<>'");
constexpr EncodeSet kPath = make_set(" \"#<>?`{}^");
// Includes ':' and '@', so a colon after the one that splits username from password comes out as
// %3A.
constexpr EncodeSet kUserinfo = make_set(" \"#<>?`{}/:;=@[\\]^|");

// Writes one byte, escaped as '%' plus two upper-case hex digits when it is non-ASCII or in the
// set; under kPath a space becomes %20 and 0xC3 becomes %C3.
void percent_encode_byte(unsigned char b, const EncodeSet& set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (b >= 0x80 || set[b]) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  } else {
    out += static_cast<char>(b);
  }
}

// Appends each run of bytes that needs no escaping in one call; run marks where the current
// unescaped run starts. With kPath, "a b" becomes "a%20b".
void percent_encode(std::string_view in, const EncodeSet& set, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80 || set[b]) {
      out.append(in.data() + run, i - run);
      percent_encode_byte(b, set, out);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

// Decodes each '%' that is followed by two hex digits into one byte; any other '%' is copied
// unchanged, so "%zz" and a trailing "%4" come through as they are.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Delimiter sets for scanning runs of ordinary characters.
using CharSet = std::array<bool, 256>;
constexpr CharSet make_char_set(std::string_view chars) {
  CharSet set{};
  for (char c : chars) set[static_cast<unsigned char>(c)] = true;
  return set;
}
// Each set holds the bytes that end a component in one parser state, with backslash added for
// special schemes; the states use them to copy whole runs of ordinary characters at once.
constexpr CharSet kAuthorityEnd = make_char_set("@/?#");
constexpr CharSet kSpecialAuthorityEnd = make_char_set("@/?#\\");
constexpr CharSet kHostEnd = make_char_set(":/?#[]");
constexpr CharSet kSpecialHostEnd = make_char_set(":/?#[]\\");
constexpr CharSet kPathEnd = make_char_set("/?#");
constexpr CharSet kSpecialPathEnd = make_char_set("/?#\\");
constexpr CharSet kQueryEnd = make_char_set("#");
constexpr CharSet kTabOrNewline = make_char_set("\t\n\r");

// Returns the index of the first byte at or after from that is in the set, or in.size() when there
// is none.
std::size_t find_any(std::string_view in, std::size_t from, const CharSet& set) {
  while (from < in.size() && !set[static_cast<unsigned char>(in[from])]) ++from;
  return from;
}

// Bytes that no host may contain, whether opaque or a domain.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, DEL and '%'; parse_host checks this after percent-decoding
// and IDNA.
bool is_forbidden_domain_code_point(char c) {
  auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b < 0x20 || c == '%' || b == 0x7f;
}

// ---- IPv4 -----------------------------------------------------------------------------------

// Parses one dotted part; nullopt on failure. Values beyond 2^32 saturate, which still fails the
// range check later.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // A "0x" or "0X" prefix selects hex and any other leading zero selects octal, so "0x1F" is 31,
  // "017" is 15 and "08" fails. A prefix with nothing after it, as in "0x", reads as zero. The
  // clamp after each digit keeps the multiplication from wrapping on long digit runs.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (1ULL << 40)) value = 1ULL << 40;
  }
  return value;
}

// The last label of a domain, ignoring one trailing dot.
std::string_view last_label(std::string_view in) {
  // "a.b.c." gives "c" and "abc" gives "abc".
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  auto dot = in.rfind('.');
  return dot == std::string_view::npos ? in : in.substr(dot + 1);
}

// Decides whether a host must be read as IPv4: true when its last label is all decimal digits or
// parses as one IPv4 number, as "0x10" does; "example.com" gives false.
bool ends_in_a_number(std::string_view in) {
  if (in.empty() || in == ".") return false;
  std::string_view last = last_label(in);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view in) {
  if (in.size() > 1 && in.back() == '.') in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  // Splits on dots. An empty part, as in "1..2", fails in parse_ipv4_number, and a fifth part
  // fails before it is parsed.
  for (std::size_t start = 0;;) {
    auto dot = in.find('.', start);
    auto part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::unexpected("IPv4 address with more than four parts");
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address part");
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Every part but the last must fit in a byte; the last fills all the remaining bytes, so with
  // two parts it may go up to 2^24-1. "0x7f.1" gives 127 and 1, then (127<<24)+1, written as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected("IPv4 address part out of range");
  }
  if (numbers[count - 1] >= (1ULL << (8 * (5 - count)))) return std::unexpected("IPv4 address out of range");
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  out.reserve(15);
  // Writes each of the four bytes in decimal without leading zeros, most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto v = static_cast<unsigned>((ipv4 >> shift) & 255);
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
    if (shift) out += '.';
  }
  return out;
}

// ---- IPv6 -----------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  // piece indexes the next 16-bit piece to fill, and compress holds the piece where "::" stood, or
  // -1. A leading "::" is consumed here as a pair because the loop below only sees a ':' at the
  // start of a piece.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const auto fail = [](const char* why) {
    return std::unexpected(std::string("invalid IPv6 address: ") + why);
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("leading single colon");
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail("too many pieces");
    // The colon after each piece is consumed with that piece, so a ':' at the start of a piece can
    // only be the second colon of "::".
    if (at(p) == ':') {
      if (compress != -1) return fail("more than one '::'");
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Reads at most four hex digits; a fifth digit stops the run and then fails as an unexpected
    // character.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("empty IPv4 part");
      p -= static_cast<std::size_t>(length);
      // The four IPv4 bytes need two pieces, so the tail may start no later than piece 6.
      if (piece > 6) return fail("IPv4 part too late");
      int numbers_seen = 0;
      while (at(p) != kEof) {
        // -1 means no digit has been read yet for this part; "0" is allowed, but a digit after a
        // leading zero, as in "01", fails.
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail("bad IPv4 part");
          }
        }
        if (!is_digit(at(p))) return fail("bad IPv4 part");
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail("leading zero in IPv4 part");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail("IPv4 part out of range");
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("too few IPv4 parts");
      // The IPv4 tail ends the address, so the loop stops here without storing value.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A colon that ends the input fails, unless it is the second colon of a trailing "::".
      if (at(p) == kEof) return fail("trailing colon");
    } else if (at(p) != kEof) {
      return fail("unexpected character");
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end of the array by swapping from the right, so
  // zeros fill the gap: "1::2" first writes [1,0,2,0,0,0,0,0] with compress 2, then becomes
  // [1,0,0,0,0,0,0,2]. Without "::" all eight pieces must be present.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("too few pieces");
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  // A run wins only when it is strictly longer than the best so far, so the first of two equal
  // runs is kept and a single zero piece is never compressed; 1:0:0:2:0:0:3:4 is written as
  // [1::2:0:0:3:4].
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  char buf[8];
  // At the compressed piece only ":" is added, because the previous piece already wrote its colon,
  // or "::" when the run starts the address; the run's zeros are then skipped. Pieces are written
  // in lower-case hex without leading zeros, so 2001:db8:0:0:0:0:0:1 becomes [2001:db8::1].
  for (int i = 0; i < 8; ++i) {
    auto piece = address[static_cast<std::size_t>(i)];
    if (ignore0 && piece == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", piece);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ----------------------------------------------------------------------------------

// UTS #46 as the URL Standard runs it: non-transitional, no STD3 rules, CheckHyphens and
// VerifyDnsLength off (those errors are ignored), CheckBidi and CheckJoiners on.
const UIDNA* uts46() {
  // The handle is a function-local static, so it is opened once on first use, even when callers
  // run at the same time, and every later call shares it; if opening fails it stays null and every
  // domain that needs IDNA is refused.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// IDNA errors that URL parsing tolerates; any other error bit makes the domain invalid.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// True when any dot-separated label starts with "xn--" in any case; such ASCII domains still need
// IDNA to check their Punycode.
bool has_punycode_label(std::string_view domain) {
  for (std::size_t start = 0;;) {
    const auto label = domain.substr(start);
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    const auto dot = domain.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// ASCII domains without Punycode labels skip IDNA and are only lower-cased, so "Example.COM"
// becomes "example.com"; every other domain goes through UTS #46 processing.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && !has_punycode_label(domain)) {
    std::string out(domain);
    for (char& c : out) c = lower(c);
    return out;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected("invalid domain name: IDNA tables unavailable");
  // Caps the size so that the int32_t casts and the 16 spare bytes cannot overflow.
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::unexpected("domain name too long");
  // The length is passed along, so an embedded NUL reaches the forbidden-code-point check.
  std::string out(domain.size() + 16, '\0');
  // The first call uses the input size plus 16 bytes. On overflow the call reports the length it
  // needs, the buffer is resized to that length and a second call is made; there is no third call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::unexpected(std::string("invalid domain name: ") + u_errorName(status));
    // Label errors are reported in info rather than in status, so both are checked.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::unexpected("invalid domain name");
    out.resize(static_cast<std::size_t>(length));
    // A domain that converts to an empty string is refused.
    if (out.empty()) return std::unexpected("empty domain name");
    return out;
  }
  return std::unexpected("invalid domain name");
}

// Hosts of non-special URLs are kept as written, apart from escaping controls, DEL and non-ASCII
// bytes; '%' is allowed and is not decoded.
std::expected<std::string, std::string> parse_opaque_host(std::string_view in) {
  for (char c : in) {
    if (is_forbidden_host_code_point(c)) return std::unexpected("forbidden character in host");
  }
  std::string out;
  percent_encode(in, kC0Control, out);
  return out;
}

// Picks the host form: bracketed text is IPv6, non-special schemes get an opaque host, and special
// ones get a domain that may turn out to be IPv4.
std::expected<std::string, std::string> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::unexpected("unclosed IPv6 address");
    // The brackets are removed for parsing and put back when serializing, so "[0:0::1]" becomes
    // "[::1]".
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  if (not_special) return parse_opaque_host(in);
  // The text is percent-decoded only when it contains a '%', which saves a copy; "ex%41mple"
  // decodes to "exAmple", which IDNA then lower-cases.
  auto ascii =
      in.find('%') == std::string_view::npos ? domain_to_ascii(in) : domain_to_ascii(percent_decode(in));
  if (!ascii) return ascii;
  // The check runs on the converted text, so forbidden characters that came from decoding or IDNA
  // mapping are caught too.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::unexpected("forbidden character in domain");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// '|' also counts as a drive-letter separator, as in "C|"; only "C:" is the normalized form.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter starts the input only when its two characters are followed by the end or by '/',
// '\\', '?' or '#', so "c:/x" qualifies and "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Also accepts "%2e" in either case for either dot: ".%2e", "%2E.", "%2e%2E" and so on.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  if (s.size() == 6) {
    auto a = s.substr(0, 3), b = s.substr(3);
    return (a == "%2e" || a == "%2E") && (b == "%2e" || b == "%2E");
  }
  return false;
}

// Paths are stored as "/seg/seg", so the number of slashes equals the number of segments; "" has
// none.
std::size_t path_segment_count(const std::string& path) {
  std::size_t n = 0;
  for (char c : path) n += c == '/';
  return n;
}
// Returns the text between the leading slash and the next one, e.g. "C:" for "/C:/a"; path must be
// empty or begin with '/'.
std::string_view first_segment(const std::string& path) {
  if (path.empty()) return {};
  auto next = path.find('/', 1);
  return std::string_view(path).substr(1, next == std::string::npos ? std::string::npos : next - 1);
}

// Drops the last segment by cutting at the last '/', so "/a/b" becomes "/a" and "/a" becomes "". A
// file path that is only a normalized drive letter, such as "/C:", is left whole so that ".."
// cannot climb above the drive.
void shorten_path(WhatwgUrl& url) {
  if (url.scheme == "file" && path_segment_count(url.path) == 1 &&
      is_normalized_windows_drive_letter(first_segment(url.path))) {
    return;
  }
  auto slash = url.path.rfind('/');
  if (slash != std::string::npos) url.path.erase(slash);
}

// One state per position: the loop in parse_url switches on the current state for each character
// it reads.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// With trim set, strips leading and trailing bytes up to 0x20 (C0 controls and space). Tab, LF and
// CR are removed everywhere in every case, so "ht\ntp" becomes "http".
std::string prepare_input(std::string_view raw, bool trim) {
  std::size_t b = 0, e = raw.size();
  if (trim) {
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  }
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Only the schemes listed here have a default port; file has none.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool WhatwgUrl::special() const {
  return is_special_scheme(scheme);
}

// Credentials are written only when at least one of them is non-empty, and the ':' only for a
// non-empty password.
std::string WhatwgUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<WhatwgUrl, std::string> parse_url(std::string_view raw, const WhatwgUrl* base) {
  // Input that is not valid UTF-8 is refused before any parsing.
  if (!util::is_valid_utf8(raw)) return std::unexpected("URL is not valid UTF-8");
  // Most inputs need no trimming and contain no tab or newline; those are read in place.
  std::string prepared;
  std::string_view in = raw;
  // A copy is made only when the first or last byte is a control or space, or when a tab or
  // newline occurs anywhere.
  const bool needs_preparing = !raw.empty() && (static_cast<unsigned char>(raw.front()) <= 0x20 ||
                                                static_cast<unsigned char>(raw.back()) <= 0x20 ||
                                                find_any(raw, 0, kTabOrNewline) != raw.size());
  if (needs_preparing) {
    prepared = prepare_input(raw, true);
    in = prepared;
  }
  WhatwgUrl url;
  // port_value collects the port digits. special caches is_special_scheme for the current scheme
  // and is refreshed whenever url.scheme changes.
  std::uint32_t port_value = 0;
  bool special = false;  // of url.scheme, looked up once
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen and password_token_seen persist across authority chunks so that a later '@' or
  // ':' is treated as part of the credentials; inside_brackets keeps IPv6 colons from ending the
  // host.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  // Reads the byte at i, or kEof for positions before the start or past the end.
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };

  // The loop advances p after every state, so a state that does --p makes the next state see the
  // same character, and a state that jumps ahead sets p to one before where it wants to continue.
  // EOF is delivered as a character too, at p == n.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The text was not a scheme after all. Parsing starts over from the first character: p =
          // -1 becomes 0 after the loop's increment.
          p = -1;
        }
        break;
      case State::NoScheme:
        // A relative input needs a base. When the base has an opaque path, only a fragment-only
        // input such as "#x" can be resolved, and it takes the base's path and query.
        if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a usable base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          special = is_special_scheme(url.scheme);
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        // When the special scheme matches the base, "//" starts a new authority and anything else
        // resolves against the base.
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        // The base's scheme is taken first. A leading slash leaves the base's path behind; any
        // other input copies credentials, host, port, path and query from the base. Empty input
        // yields the base without its fragment, "?q" keeps the path but replaces the query, and a
        // path segment drops both the query and the base's last segment, so "c" against "/a/b"
        // gives "/a/c".
        url.scheme = base->scheme;
        special = is_special_scheme(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        // For special schemes a second slash or backslash starts an authority; otherwise the input
        // is an absolute path on the base's host.
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        // Skips the expected "//" when present; otherwise the character is reprocessed, so
        // "http:example.com" still gets the host example.com.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        // The text before an '@' is credentials. Another '@' means the earlier one belonged to
        // them, so it goes back as "%40" in front of the current chunk: "a@b@c" gives username
        // "a%40b" and host "c". The first ':' across all chunks splits username from password, and
        // later colons are encoded.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(static_cast<unsigned char>(b), kUserinfo,
                                password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          // Copies the run up to the next delimiter in one step and leaves p on its last byte.
          auto end =
              find_any(in, static_cast<std::size_t>(p) + 1, special ? kSpecialAuthorityEnd : kAuthorityEnd);
          buffer.append(in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)));
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;
      case State::Host:
        // A ':' inside brackets belongs to an IPv6 address; outside them it ends the host and
        // starts the port, and an empty host before it fails.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // The delimiter is left for PathStart. A special scheme needs a host, while a
          // non-special one may have an empty host.
          --p;
          if (special && buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else if (c == '[' || c == ']') {
          // Tracks whether the cursor is between '[' and ']'.
          inside_brackets = c == '[';
          buffer += static_cast<char>(c);
        } else {
          auto end = find_any(in, static_cast<std::size_t>(p) + 1, special ? kSpecialHostEnd : kHostEnd);
          buffer.append(in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)));
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;
      case State::Port:
        // The range is checked after each digit, so a long digit run fails at once and port_value
        // cannot wrap.
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          if (port_value > 65535) return fail("port out of range");
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            if (default_port(url.scheme) == port_value) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port_value);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port");
        }
        break;
      case State::File:
        // The host starts out empty and is later replaced by the base's host or by a parsed one.
        url.scheme = "file";
        special = true;
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p)))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))) &&
                is_normalized_windows_drive_letter(first_segment(base->path))) {
              url.path += "/";
              url.path += first_segment(base->path);
            }
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        // For special schemes one leading slash or backslash is consumed, and any other character
        // is reprocessed as the start of the first segment.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        // At each segment end, ".." removes the previous segment and "." is dropped. At the end of
        // the path either one leaves a trailing slash, so "/a/b/.." becomes "/a/" and "/a/."
        // becomes "/a/". Other segments are appended after a '/'.
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path += '/';
          } else if (is_single_dot(buffer) && !slash) {
            url.path += '/';
          } else if (!is_single_dot(buffer)) {
            // A drive letter in the first segment of a file path is normalized, "C|" becoming
            // "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Percent-encodes the whole run up to the next segment delimiter into the buffer at
          // once.
          auto end = find_any(in, static_cast<std::size_t>(p) + 1, special ? kSpecialPathEnd : kPathEnd);
          percent_encode(in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)), kPath,
                         buffer);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Opaque paths, such as the rest of "mailto:a b", escape only controls, DEL and
          // non-ASCII bytes, one byte at a time.
          percent_encode_byte(static_cast<unsigned char>(c), kC0Control, url.path);
        }
        break;
      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Copies up to the next '#', escaping with the query set of a special or a non-special
          // scheme.
          auto end = find_any(in, static_cast<std::size_t>(p) + 1, kQueryEnd);
          percent_encode(in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                         special ? kSpecialQuery : kQuery, *url.query);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;
      case State::Fragment:
        if (c != kEof) {
          // A fragment runs to the end of input, so the rest is encoded in one call and p moves to
          // the last byte.
          percent_encode(in.substr(static_cast<std::size_t>(p)), kFragment, *url.fragment);
          p = n - 1;
        }
        break;
    }
    // Stops once EOF has been handled by a state that did not step back; a state that stepped back
    // gets EOF once more.
    if (c == kEof && p >= n) break;
  }
  return url;
}

// ---- canonicalisers ---------------------------------------------------------------------------

std::expected<std::string, std::string> canonicalize_protocol(std::string_view value) {
  // Parses the value with a fixed suffix as a full URL and returns the scheme the parser produced,
  // lower-cased, so "HTTPS" gives "https"; an empty value stays empty.
  if (value.empty()) return std::string{};
  auto url = parse_url(std::string(value) + "://dummy.test");
  if (!url) return std::unexpected("invalid protocol \"" + std::string(value) + "\"");
  return url->scheme;
}

// Escapes with the userinfo set, so "a:b" becomes "a%3Ab"; this never fails, and passwords follow
// the same rule.
std::expected<std::string, std::string> canonicalize_username(std::string_view value) {
  std::string out;
  percent_encode(value, kUserinfo, out);
  return out;
}

std::expected<std::string, std::string> canonicalize_password(std::string_view value) {
  return canonicalize_username(value);
}

std::expected<std::string, std::string> canonicalize_hostname(std::string_view raw) {
  // A host given on its own, read as the host of a special URL: no delimiter may appear in it,
  // and what a domain cannot hold (controls, a '%' that encodes nothing) is refused rather than
  // kept, as no URL would ever carry it.
  std::string value = prepare_input(raw, false);
  // Tab and newline characters are removed, but the value is not trimmed.
  if (value.empty()) return std::string{};
  // Bracketed values skip this check because IPv6 text holds ':' and the brackets themselves.
  if (value.front() != '[') {
    for (char c : value) {
      if (is_forbidden_host_code_point(c)) return std::unexpected("invalid hostname \"" + value + "\"");
    }
  }
  auto host = parse_host(value, false);
  if (!host) return std::unexpected("invalid hostname \"" + value + "\": " + host.error());
  return host;
}

std::expected<std::string, std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Only hex digits, brackets and colons are allowed, and letters are lower-cased, so "[::ABCD]"
    // becomes "[::abcd]".
    if (!is_hex(c) && c != '[' && c != ']' && c != ':') {
      return std::unexpected("invalid IPv6 hostname \"" + std::string(value) + "\"");
    }
    out += lower(c);
  }
  return out;
}

std::expected<std::string, std::string> canonicalize_port(std::string_view raw,
                                                          std::optional<std::string_view> protocol) {
  std::string value = prepare_input(raw, false);
  if (value.empty()) return std::string{};
  // Only the leading run of digits counts and anything after it is ignored, so "8080abc" gives
  // "8080"; a value that does not start with a digit fails.
  std::size_t digits = 0;
  while (digits < value.size() && is_digit(value[digits])) ++digits;
  if (digits == 0) return std::unexpected("invalid port \"" + value + "\"");
  // Leading zeros are ignored when counting digits: "0000080" is port 80, while six significant
  // digits, as in "100000", fail before conversion.
  auto first = value.find_first_not_of('0');
  if (first != std::string::npos && first < digits && digits - first > 5) {
    return std::unexpected("port out of range \"" + value + "\"");
  }
  unsigned long port = std::strtoul(value.substr(0, digits).c_str(), nullptr, 10);
  if (port > 65535) return std::unexpected("port out of range \"" + value + "\"");
  // The protocol's default port canonicalises to an empty string, e.g. "443" with "https".
  if (protocol && default_port(*protocol) == port) return std::string{};
  return std::to_string(port);
}

std::expected<std::string, std::string> canonicalize_pathname(std::string_view raw) {
  if (raw.empty()) return std::string{};
  // Input without a leading slash gets "/-" in front so it parses as an absolute path, and two
  // characters are removed from the result; "a/./b" becomes "/-/a/b" and then "/a/b".
  const bool leading_slash = raw.front() == '/';
  std::string value = prepare_input(leading_slash ? std::string(raw) : "/-" + std::string(raw), false);
  // Path parsing as a non-special URL with every character belonging to the path.
  WhatwgUrl url;
  std::string buffer;
  // The first slash is consumed as the path start and every later '/' ends a segment; backslash is
  // an ordinary byte because the path is parsed as non-special.
  std::size_t p = value.front() == '/' ? 1 : 0;
  for (;; ++p) {
    const int c = p < value.size() ? static_cast<unsigned char>(value[p]) : kEof;
    if (c == kEof || c == '/') {
      if (is_double_dot(buffer)) {
        shorten_path(url);
        if (c != '/') url.path += '/';
      } else if (is_single_dot(buffer) && c != '/') {
        url.path += '/';
      } else if (!is_single_dot(buffer)) {
        url.path += '/';
        url.path += buffer;
      }
      buffer.clear();
      if (c == kEof) break;
    } else {
      // Each byte is escaped with the path set, so a space becomes %20.
      percent_encode_byte(static_cast<unsigned char>(c), kPath, buffer);
    }
  }
  if (!leading_slash) return url.path.size() >= 2 ? url.path.substr(2) : std::string{};
  return url.path;
}

std::expected<std::string, std::string> canonicalize_opaque_pathname(std::string_view raw) {
  std::string out;
  // Opaque paths escape only controls, DEL and non-ASCII bytes.
  percent_encode(prepare_input(raw, false), kC0Control, out);
  return out;
}

std::expected<std::string, std::string> canonicalize_search(std::string_view raw) {
  std::string out;
  // Uses the non-special query set, so an apostrophe stays literal.
  percent_encode(prepare_input(raw, false), kQuery, out);
  return out;
}

std::expected<std::string, std::string> canonicalize_hash(std::string_view raw) {
  std::string out;
  // Uses the fragment set, so a space becomes %20 and '#' stays as it is.
  percent_encode(prepare_input(raw, false), kFragment, out);
  return out;
}

}  // namespace velkora::util
