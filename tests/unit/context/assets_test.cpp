/*
 * Checks the embedded asset table built by make_app_assets and the shell lookup helpers against a
 * splash page written out in full here. Entries are stored brotli-compressed. get decompresses on
 * each call, list exposes the raw stored bytes, asset_key adds a leading slash, and resolve_asset
 * tries the requested path and then fallbacks that end at /index.html. Hand-built EmbeddedAssets
 * tables, compressed by running the brotli command-line tool, pin the fallback order, the handling
 * of damaged data, and decompression of output far larger than its input.
 */
#include "platform/shell/assets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/context/app_context.hpp"
#include "src/context/embedded_assets.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::context {
namespace {

// The page as it must be served, written out here rather than read from the source tree.
const std::string kSplashPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\" />\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "    <title>Orvanta</title>\n"
    "    <style>\n"
    "      body {\n"
    "        margin: 0;\n"
    "        height: 100vh;\n"
    "        display: flex;\n"
    "        align-items: center;\n"
    "        justify-content: center;\n"
    "        background: #0b1220;\n"
    "        color: #cbd5e1;\n"
    "        font-family: system-ui, sans-serif;\n"
    "      }\n"
    "    </style>\n"
    "  </head>\n"
    "  <body>\n"
    "    <p>Starting Orvanta\xE2\x80\xA6</p>\n"
    "  </body>\n"
    "</html>\n";

// Copies each byte into a char so results can be compared with std::string literals and searched
// with find.
std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Inverse of text: turns a literal into raw bytes, used here for data that was never compressed.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Compresses with the same command-line encoder the build uses.
std::vector<std::uint8_t> brotli_compress(const std::string& data) {
  // A scratch directory holds the input and output files, because the tool reads and writes files
  // rather than memory.
  const testing::TempDir dir;
  const auto in = dir.path() / "in";
  const auto out = dir.path() / "in.br";
  std::ofstream(in, std::ios::binary) << data;
  // Every call passes quality 5 and --force, which overwrites an existing output. Each path is
  // wrapped in single quotes so the shell takes it as one argument.
  const std::string command =
      "brotli --quality=5 --force --output='" + out.string() + "' '" + in.string() + "'";
  // A non-zero exit records a failure and prints the command, but the test goes on and reads
  // whatever the output file holds, possibly nothing.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out, std::ios::binary);
  // Reads the whole output file in binary mode. A stream that failed to open yields an empty
  // vector.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(SplashPage, LookupGivesThePageExactly) {
  const auto assets = make_app_assets();
  const auto page = assets->get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(text(*page), kSplashPage);
  // The length is pinned on its own, so any edit to kSplashPage that changes its size must also
  // update this count.
  EXPECT_EQ(page->size(), 513u);
  // The non-ASCII bytes after the product name must come back unchanged after compression and
  // decompression.
  EXPECT_NE(text(*page).find("Orvanta\xE2\x80\xA6</p>"), std::string::npos);
  // No carriage returns: every line ends in a single \n, as in kSplashPage.
  EXPECT_EQ(text(*page).find('\r'), std::string::npos);
  // A second lookup gives an equal, separate buffer.
  const auto again = assets->get("/index.html");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *page);
  // Different data pointers show that get builds a new vector on each call rather than handing out
  // a shared one.
  EXPECT_NE(again->data(), page->data());
}

TEST(SplashPage, TableStoresOnlyCompressedData) {
  const auto assets = make_app_assets();
  const auto entries = assets->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "/index.html");
  const std::vector<std::uint8_t> stored(entries[0].data.begin(), entries[0].data.end());
  // The stored bytes differ from the page and are shorter than it, so the table holds compressed
  // data and not the page itself.
  EXPECT_NE(text(stored), kSplashPage);
  EXPECT_LT(stored.size(), kSplashPage.size());
  // value_or turns a failed decompression into an empty vector, so the comparison fails instead of
  // dereferencing an empty optional.
  EXPECT_EQ(text(brotli_decompress(entries[0].data).value_or(std::vector<std::uint8_t>{})), kSplashPage);
  // No CSP hashes are recorded, neither for the stored key nor for an absent one.
  EXPECT_TRUE(assets->csp_hashes("/index.html").empty());
  EXPECT_TRUE(assets->csp_hashes("/other.html").empty());
}

TEST(SplashPage, KeysCompareByteForByte) {
  const auto assets = make_app_assets();
  // get matches keys byte for byte and fails on each of these: changes of case, a missing or
  // doubled leading slash, a trailing slash or space, the empty key and the root key. Normalising
  // a request is left to asset_key and resolve_asset.
  for (const std::string key : {"/INDEX.html", "/Index.html", "/index.HTML", "index.html", "/index.html/",
                                "/index.htm", "//index.html", "/index.html ", "", "/"}) {
    // SCOPED_TRACE labels each failure with the key, since one EXPECT is reused for every key in
    // the loop.
    SCOPED_TRACE(key);
    EXPECT_FALSE(assets->get(key).has_value());
  }
}

TEST(AssetKey, PutsASlashInFront) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"a/b.js", "/a/b.js"},
      {"//x", "//x"},
      {"./x", "/./x"},
  };
  // A slash is added only when the first character is not already one, and nothing else is
  // rewritten. So //x stays as it is and ./x becomes /./x.
  for (const auto& [path, key] : cases) EXPECT_EQ(shell::asset_key(path), key) << path;
}

TEST(ResolveAsset, EveryPathOfTheAppTableGivesTheSplashPage) {
  const auto assets = make_app_assets();
  // With /index.html as the only entry, every path is answered with the root page and html is set.
  // This includes nested paths and an upper-case spelling, which reach it as a fallback and not as
  // a match.
  for (const std::string path :
       {"", "/", "index.html", "/index.html", "/missing", "/missing/", "/a/b/c.css", "/INDEX.HTML"}) {
    SCOPED_TRACE(path);
    const auto found = shell::resolve_asset(*assets, path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->key, "/index.html");
    EXPECT_EQ(text(found->data), kSplashPage);
    EXPECT_TRUE(found->html);
  }
}

TEST(ResolveAsset, FallbackOrder) {
  // Each file holds its own key, so the served bytes show which entry was chosen.
  const std::vector<std::string> keys = {"/about",           "/about.html", "/about/index.html",
                                         "/docs/index.html", "/app.js",     "/index.html"};
  std::vector<std::vector<std::uint8_t>> stored;
  // Each entry's content is its own key, compressed, so the decompressed output names the entry
  // that was served.
  for (const auto& key : keys) stored.push_back(brotli_compress(key));
  std::vector<shell::StoredAsset> entries;
  for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], stored[i]});
  // stored stays in scope for the whole test, and the partial table below reuses two of its
  // buffers.
  const EmbeddedAssets table(entries);

  struct Case {
    std::string path;
    std::string key;
    bool html;
  };
  // Traced order for a path P after asset_key: P itself, then P + .html, then P + /index.html,
  // then /index.html. /docs has neither its own entry nor a .html form here, so it lands on
  // /docs/index.html, and /nothing falls through to the root page. In these cases html is true
  // exactly when the chosen key ends in .html.
  const std::vector<Case> cases = {
      {"/about", "/about", false},  // the path itself comes first
      {"about", "/about", false},    {"/docs", "/docs/index.html", true}, {"docs", "/docs/index.html", true},
      {"/app.js", "/app.js", false}, {"/nothing", "/index.html", true},   {"", "/index.html", true},
      {"/", "/index.html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = shell::resolve_asset(table, c.path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->key, c.key);
    EXPECT_EQ(text(found->data), c.key);
    EXPECT_EQ(found->html, c.html);
  }

  // P + ".html" before P + "/index.html", and nothing at all without a root page.
  const EmbeddedAssets partial({{"/about.html", stored[1]}, {"/about/index.html", stored[2]}});
  EXPECT_EQ(shell::resolve_asset(partial, "/about").value().key, "/about.html");
  EXPECT_FALSE(shell::resolve_asset(partial, "/nothing").has_value());
}

TEST(EmbeddedAssets, DataThatDoesNotDecompressCountsAsMissing) {
  const std::vector<std::uint8_t> good = brotli_compress(kSplashPage);
  // More than 8 bytes, so dropping the last 4 still leaves a non-empty but broken stream.
  ASSERT_GT(good.size(), 8u);
  // Four kinds of damage: a stream cut short, one extra zero byte after a complete stream, plain
  // text that was never compressed, and no bytes at all.
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 4);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> garbage = bytes("<!doctype html> not compressed");
  const std::vector<std::uint8_t> empty;
  const EmbeddedAssets table({{"/good", good},
                              {"/truncated", truncated},
                              {"/trailing", trailing},
                              {"/garbage", garbage},
                              {"/empty", empty}});
  EXPECT_EQ(text(table.get("/good").value_or(std::vector<std::uint8_t>{})), kSplashPage);
  for (const std::string key : {"/truncated", "/trailing", "/garbage", "/empty"}) {
    // For each damaged entry get returns no value, the same as for an absent key.
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
  // A damaged entry is skipped like a missing one when the built-in origin falls back.
  const EmbeddedAssets fallback({{"/page.html", garbage}, {"/index.html", good}});
  // /page misses, /page.html holds garbage and counts as missing, and /page/index.html is absent,
  // so the root page is served.
  EXPECT_EQ(shell::resolve_asset(fallback, "/page").value().key, "/index.html");
}

TEST(EmbeddedAssets, OutputBufferGrowsFarBeyondTheCompressedSize) {
  std::string large;
  // Stops once the text reaches 1u << 20 bytes (1,048,576). Because of i % 97 only 97 distinct
  // lines repeat, so the text compresses very well.
  for (int i = 0; large.size() < (1u << 20); ++i)
    large += "line " + std::to_string(i % 97) + " of a long page\n";
  const std::vector<std::uint8_t> compressed = brotli_compress(large);
  // Checks the premise: the compressed form must be under 1% of the output size, so any output
  // buffer sized from the input alone must grow many times over.
  ASSERT_LT(compressed.size() * 100, large.size());
  const EmbeddedAssets table({{"/large.html", compressed}});
  const auto data = table.get("/large.html");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(text(*data), large);
}

}  // namespace
}  // namespace velkora::context
