/*
 * Downloads one https resource with libcurl under size, time and redirect limits, and hands its
 * body to a sink. fetch_to_memory and fetch_to_file each wrap the internal fetch with a sink that
 * appends or writes, and a reset that clears the buffer or empties the file. fetch runs that reset
 * before every hop, so the body of an earlier redirect response never stays mixed with the final
 * one. Curl is told not to follow redirects; fetch reads each Location itself, rechecks it with
 * fetchable_url and loops on the same easy handle. on_header and on_body share a fresh Transfer
 * record for each hop.
 */
#include "platform/plugins/updater_fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/util/os_error.hpp"
#include "platform/util/url.hpp"

namespace velkora::plugins::updater {
namespace {

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The URL parser gives IPv4 hosts in dotted-decimal form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// A text that does not parse, or a URL without a host, counts as not loopback.
bool is_loopback_url(const std::string& text) {
  const auto url = util::Url::parse(text);
  return url && url->host() && is_loopback_host(*url->host());
}

// curl_global_init must run before the first easy handle; call_once runs it once per process and
// makes concurrent first callers wait until it is done.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Receives the body of one response; false stops the transfer.
using Sink = std::function<bool(const char* data, std::size_t size)>;

// Both callbacks stop curl by returning 0, which curl reports only as a write error; too_large and
// sink_failed record which of them stopped it so that fetch can give the right message.
struct Transfer {
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool sink_failed = false;
  Sink sink;
  FetchObserver* observer = nullptr;
  CURL* handle = nullptr;
  bool observed = false;  // the observer heard this response's headers
};

// The blank line that ends a response's headers; a chunked body's trailers end with one too,
// hence only the first counts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A header line that is only CRLF or LF ends a header block.
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank || t->observed) return n;
  long status = 0;
  // This is the status of the response whose headers have just ended, so a 301 or 100 block is
  // skipped and only a 2xx response reaches the observer.
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Interim (1xx) and redirect responses carry no body of ours.
  if (status < 200 || status >= 300) return n;
  curl_off_t length = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t->observed = true;
  // Curl reports -1 when no length was declared, which becomes nullopt. observer is non-null here,
  // because on_header is installed only when an observer was given.
  t->observer->started(length < 0 ? std::nullopt : std::optional<std::uint64_t>(length));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The limit applies to each response and is checked before any byte reaches the sink. For
  // example, with max_bytes 1048576 and received 1048000, a block of 1000 bytes makes 1049000 and
  // is refused whole.
  if (t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (!t->sink(data, n)) {
    t->sink_failed = true;
    return 0;
  }
  // Per block rather than in curl's progress callback, which comes once per batch of reads: on
  // a fast link a batch spans several percent, and each must be reported.
  if (t->observed) t->observer->received(t->received);
  return n;
}

// Fetches `url`, following at most limits.max_redirects redirects, each checked by
// fetchable_url. `reset` is called before each response body.
std::expected<void, std::string> fetch(std::string_view start, const FetchLimits& limits, const Sink& sink,
                                       const std::function<bool()>& reset,
                                       FetchObserver* observer = nullptr) {
  ensure_curl();
  auto current = fetchable_url(start);
  if (!current) return std::unexpected(current.error());
  // One easy handle serves every hop and is cleaned up on every return path.
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot start a transfer");
  // hop counts the redirects already followed.
  for (int hop = 0;; ++hop) {
    if (!reset()) return std::unexpected("cannot prepare the download file");
    CURL* h = curl.get();
    // A fresh Transfer on each hop restarts the byte count and the observed flag for each
    // response.
    Transfer transfer{0, limits.max_bytes, false, false, sink, observer, h, false};
    // Resetting drops every option from the previous hop, so all options are set again below;
    // without an observer, no header callback is installed.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, current->c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A proxy from the environment has no business with this machine's own addresses.
    if (is_loopback_url(*current)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // If curl followed redirects itself, later hops would skip fetchable_url and the per-hop
    // reset.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // With NOSIGNAL set, curl does not use signals for its timeouts, which lets it run on a thread
    // other than the main one.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The limits are in seconds and curl takes milliseconds: 15 s becomes 15000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count() * 1000));
    // The transfer is aborted once it averages under one byte per second for stall_timeout
    // seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    // Curl refuses a declared Content-Length above the limit before any body arrives; on_body
    // catches bodies that declare no length or exceed the one they declared.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Velkora-updater");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (observer) {
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    }
    const CURLcode rc = curl_easy_perform(h);
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return std::unexpected("the response from " + *current + " is larger than " +
                             std::to_string(limits.max_bytes) + " bytes");
    // This is checked before rc, because a sink failure reaches curl only as a write error.
    if (transfer.sink_failed) return std::unexpected("cannot write the download");
    if (rc != CURLE_OK) return std::unexpected("cannot fetch " + *current + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      // CURLINFO_REDIRECT_URL gives the absolute target that curl would have followed, already
      // resolved against the current URL.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (!location) return std::unexpected(*current + " answered a redirect without a location");
      // hop starts at 0, so with max_redirects 5 the redirects seen at hops 0 to 4 are followed
      // and a sixth is refused.
      if (hop >= limits.max_redirects)
        return std::unexpected("too many redirects from " + std::string(start));
      auto next = fetchable_url(location);
      if (!next) return std::unexpected("refused redirect: " + next.error());
      current = std::move(next);
      continue;
    }
    // Any other status, such as 404, fails here even though its body has already gone to the sink.
    if (status < 200 || status >= 300)
      return std::unexpected(*current + " answered HTTP " + std::to_string(status));
    // complete is called only when started was, so an observer never hears one without the other.
    if (transfer.observed) observer->complete(transfer.received);
    return {};
  }
}

}  // namespace

// On success this returns the parser's own rendering of the URL, which is what fetch requests; a
// URL whose host is present but empty is refused.
std::expected<std::string, std::string> fetchable_url(std::string_view text) {
  auto url = util::Url::parse(text);
  if (!url) return std::unexpected("not a URL: " + std::string(text));
  if (url->scheme() == "https" && url->host() && !url->host()->empty()) return url->str();
  return std::unexpected("only https addresses may be fetched: " + url->str());
}

// The body is held whole in memory, bounded by limits.max_bytes; reset empties it before each hop.
std::expected<std::string, std::string> fetch_to_memory(std::string_view url, const FetchLimits& limits) {
  std::string body;
  auto done = fetch(
      url, limits,
      [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      },
      [&] {
        body.clear();
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> fetch_to_file(std::string_view url, const std::filesystem::path& file,
                                               const FetchLimits& limits, FetchObserver* observer) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_TRUNC discards any old
  // contents.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot create the download file: " + util::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto done = fetch(
      url, limits,
      [&](const char* data, std::size_t size) {
        // write may take only part of the block, so the loop repeats until all of it is written.
        // EINTR is retried, and a zero or failed write stops the transfer.
        while (size > 0) {
          const ssize_t n = ::write(fd, data, size);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          data += n;
          size -= static_cast<std::size_t>(n);
        }
        return true;
      },
      [&] { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }, observer);
  if (!done) return std::unexpected(done.error());
  // The body is forced to storage before success is reported.
  if (::fsync(fd) != 0) return std::unexpected("cannot write the download: " + util::os_error_text(errno));
  return {};
}

}  // namespace velkora::plugins::updater
