// "updater": check (compare the release manifest's version with ours), download (fetch and
// verify the artifact), install (replace the bundle from the verified archive) and
// download_and_install. Commands run on the bridge's worker thread and block it, never the
// main thread. A download tells the calling page how it is going when given a callback.
#include "platform/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/plugins/plugins.hpp"
#include "platform/plugins/updater_archive.hpp"
#include "platform/plugins/updater_fetch.hpp"
#include "platform/plugins/updater_progress.hpp"
#include "platform/plugins/updater_signature.hpp"
#include "platform/shell/command.hpp"
#include "platform/util/diag.hpp"
#include "platform/util/leftovers.hpp"
#include "platform/util/os_error.hpp"
#include "platform/util/semver.hpp"

namespace velkora::plugins {
namespace {

namespace fs = std::filesystem;
using namespace updater;
using Json = nlohmann::json;

// Errors here are plain text; answer wraps them as a JSON string only when the page is told.
template <class T>
using Result = std::expected<T, std::string>;

// This platform's manifest entry: where the archive is fetched from, and the decoded signature it
// must verify against.
struct Artifact {
  std::string url;
  Signature signature;
};

// A parsed manifest: notes and pub_date stay empty when absent or null, and artifact stays empty
// when no entry matches updater_platform_key().
struct Release {
  util::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<Artifact> artifact;  // for this platform
};

// A verified download waiting for `install`, in a folder only we can reach.
struct Pending {
  // A folder made fresh for each download and removed whole when the download is replaced,
  // installed or dropped, or when the plugin is destroyed.
  fs::path dir;
  // Always dir / "artifact".
  fs::path file;
  // Kept so install_pending can verify the file again just before unpacking.
  Signature signature;
  // Reported back to the page by download and install.
  util::Version version;
};

// `on_progress`: absent, null, or a page callback's id as window.__VELKORA_IPC__.callback makes
// them, a whole number that a page's number holds exactly.
Result<std::optional<std::uint64_t>> progress_handler(const Json& args) {
  const auto it = args.find("on_progress");
  if (it == args.end() || it->is_null()) return std::nullopt;
  // 2^53 itself is admitted; past it a page's number can no longer hold every whole number
  // exactly.
  constexpr std::uint64_t most = std::uint64_t{1} << 53;
  // Parsed JSON keeps non-negative integers as unsigned, so 42 passes here and 2^53 + 1 fails.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= most) return it->get<std::uint64_t>();
  // A value built as a signed integer is accepted in the same range; -1 falls through to the
  // error.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0 &&
      it->get<std::int64_t>() <= static_cast<std::int64_t>(most))
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  // The shared invalid-argument wording, taken as text so run can wrap it like any other error.
  return std::unexpected(
      shell::invalid_args("on_progress", "expected a callback id (a whole number from 0 to 2^53)")
          .get<std::string>());
}

// What the calling page hears of its download: started, then progress as the throttle lets it
// through, then finished once verified, and installing before an unpack. Deliveries are queued to
// the page's window, never awaited.
class ProgressReport final : public FetchObserver {
 public:
  // document and handler say which page and which callback run_callback delivers to.
  ProgressReport(shell::Window window, std::uint64_t document, std::uint64_t handler)
      : window_(std::move(window)), document_(document), handler_(handler) {}

  // total is null when the size is unknown. The throttle only exists from here on, so received and
  // complete must come after started.
  void started(std::optional<std::uint64_t> total) override {
    total_ = total ? Json(*total) : Json(nullptr);
    throttle_.emplace(total);
    send({{"event", "started"}, {"total", total_}});
  }
  // Only when the throttle says an update is due, so a large download does not flood the page.
  void received(std::uint64_t written) override {
    if (throttle_->due(written)) send({{"event", "progress"}, {"downloaded", written}, {"total", total_}});
  }
  // The final count, sent only when the throttle's last check lets it through.
  void complete(std::uint64_t written) override {
    if (throttle_->last(written)) send({{"event", "progress"}, {"downloaded", written}, {"total", total_}});
  }
  // Outside the fetch observer: download calls it once the file is verified, with 0 when the size
  // cannot be read.
  void finished(std::uint64_t size) const { send({{"event", "finished"}, {"downloaded", size}}); }
  // install_pending calls it after the staging folder exists and before unpacking begins.
  void installing() const { send({{"event", "installing"}}); }

 private:
  void send(Json payload) const { window_.run_callback(document_, handler_, std::move(payload)); }

  shell::Window window_;
  std::uint64_t document_;
  std::uint64_t handler_;
  // Kept from started so that every progress event repeats the same total.
  Json total_;
  // Empty until started creates it.
  std::optional<ProgressThrottle> throttle_;
};

// Absent and null both mean no value; any other non-text value fails the whole manifest.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string("the release manifest's ") + key + " is not text");
  return it->get<std::string>();
}

// The signature field goes through two layers: base64 decoding, then parse_signature on the
// resulting text.
Result<Artifact> parse_artifact(const Json& entry) {
  if (!entry.is_object()) return std::unexpected("the release's platform entry is not an object");
  const auto url = entry.find("url");
  const auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string())
    return std::unexpected("the release's platform entry has no url");
  if (signature == entry.end() || !signature->is_string())
    return std::unexpected("the release's platform entry has no signature");
  const auto text = base64_decode(signature->get<std::string>());
  if (!text) return std::unexpected("the release's signature is not base64");
  auto parsed = parse_signature(*text);
  if (!parsed) return std::unexpected("the release's signature is unusable: " + parsed.error());
  return Artifact{url->get<std::string>(), std::move(*parsed)};
}

Result<Release> parse_release(const std::string& body) {
  // Parsed without exceptions: malformed JSON yields a discarded value, which the next line
  // checks.
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected("the release manifest is not a JSON object");
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return std::unexpected("the release manifest has no version");
  auto parsed = util::Version::parse(version->get<std::string>());
  if (!parsed) return std::unexpected("the release manifest's version is invalid: " + parsed.error());
  // Started from the version; the optional fields are filled in only after both of them have
  // passed.
  Release release{std::move(*parsed), {}, {}, {}};
  auto notes = optional_text(doc, "notes");
  auto date = optional_text(doc, "pub_date");
  if (!notes) return std::unexpected(notes.error());
  if (!date) return std::unexpected(date.error());
  release.notes = std::move(*notes);
  release.pub_date = std::move(*date);
  const auto platforms = doc.find("platforms");
  // A manifest without platforms is still valid; it just has no artifact, and check treats that as
  // an error only for a newer release.
  if (platforms != doc.end()) {
    if (!platforms->is_object()) return std::unexpected("the release manifest's platforms is not an object");
    // Only this build's entry is parsed, so a broken entry for another platform cannot fail the
    // manifest.
    if (const auto entry = platforms->find(updater_platform_key()); entry != platforms->end()) {
      auto artifact = parse_artifact(*entry);
      if (!artifact) return std::unexpected(artifact.error());
      release.artifact = std::move(*artifact);
    }
  }
  return release;
}

// Two layers: the config's base64 text is decoded, then parse_public_key reads the file inside.
Result<PublicKey> parse_config_key(const Json& config) {
  const auto pubkey = config.find("pubkey");
  if (pubkey == config.end() || !pubkey->is_string()) return std::unexpected("pubkey must be a string");
  const auto file = base64_decode(pubkey->get<std::string>());
  if (!file) return std::unexpected("pubkey is not base64");
  return parse_public_key(*file);
}

// Each entry must pass fetchable_url, and the checked form is what gets stored; a single bad entry
// refuses the whole section.
Result<std::vector<std::string>> parse_config_endpoints(const Json& config) {
  const auto endpoints = config.find("endpoints");
  if (endpoints == config.end() || !endpoints->is_array() || endpoints->empty())
    return std::unexpected("endpoints must be a non-empty array of URLs");
  std::vector<std::string> out;
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return std::unexpected("endpoints must be a non-empty array of URLs");
    auto url = fetchable_url(endpoint.get<std::string>());
    if (!url) return std::unexpected("endpoint refused: " + url.error());
    out.push_back(std::move(*url));
  }
  return out;
}

// Failures are only logged, so a cleanup never turns a result into an error.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) util::eprintln("updater: cannot remove " + path.string() + ": " + ec.message());
}

// mkdtemp replaces XXXXXX with a unique suffix and creates the folder with mode 0700, so only this
// user can enter it.
Result<fs::path> make_private_dir(const fs::path& parent, const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (!mkdtemp(templ.data()))
    return std::unexpected("cannot create " + templ + ": " + util::os_error_text(errno));
  return fs::path(templ);
}

// Puts `staged` in the place of `bundle` in one step; afterwards `staged` names the old bundle.
Result<void> swap_folders(const fs::path& staged, const fs::path& bundle) {
  // RENAME_EXCHANGE swaps both names in one step, so the bundle path never names nothing.
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return {};
  // Saved at once, before any later call can overwrite errno.
  const int err = errno;
  // Only lack of support falls back; any other failure, such as a permission error, returns before
  // either folder moves.
  if (err != EINVAL && err != ENOSYS)
    return std::unexpected("cannot replace the bundle: " + util::os_error_text(err));
  // File systems without exchange: two renames, undone if the second fails.
  const fs::path aside = staged.string() + ".old";
  if (std::rename(bundle.c_str(), aside.c_str()) != 0)
    return std::unexpected("cannot replace the bundle: " + util::os_error_text(errno));
  if (std::rename(staged.c_str(), bundle.c_str()) != 0) {
    const int second = errno;
    // The old bundle is put back. If even that fails, the message tells the caller where it is.
    if (std::rename(aside.c_str(), bundle.c_str()) != 0)
      return std::unexpected("cannot replace the bundle, and the old one is left at " + aside.string());
    return std::unexpected("cannot replace the bundle: " + util::os_error_text(second));
  }
  // The old bundle takes staged's name so that the caller's removal of staged deletes it; if this
  // rename fails, it is removed here instead.
  if (std::rename(aside.c_str(), staged.c_str()) != 0) remove_tree(aside);
  return {};
}

class UpdaterPlugin : public shell::Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {}
  // A verified download that was never installed is removed with the plugin.
  ~UpdaterPlugin() override {
    if (pending_) remove_tree(pending_->dir);
  }

  std::string_view name() const override { return "updater"; }

  std::expected<void, std::string> initialize(shell::App& app, const Json& config) override {
    // config is this plugin's own section; anything other than an object is refused.
    if (!config.is_object()) return std::unexpected("missing configuration");
    auto endpoints = parse_config_endpoints(config);
    if (!endpoints) return std::unexpected(endpoints.error());
    auto key = parse_config_key(config);
    if (!key) return std::unexpected(key.error());
    // Members are set only after both parses succeed, so a failed initialize changes nothing.
    endpoints_ = std::move(*endpoints);
    key_ = *key;
    // The version that every manifest is compared against.
    current_ = app.context().package_info.version;
    // What an install cut short left beside the bundle; an install in progress holds the folder.
    if (auto bundle = bundle_dir(app)) {
      // The same prefix install_pending gives its staging folder, e.g. ".Velkora.app.update-" for
      // Velkora.app; the ".old" form matches swap_folders' aside folder.
      const std::string prefix = "." + bundle->filename().string() + ".update-";
      util::sweep_leftovers(bundle->parent_path(), [&prefix](const fs::directory_entry& entry) {
        std::error_code ec;
        const std::string name = entry.path().filename().string();
        // symlink_status means a link that merely carries a leftover's name is not a candidate;
        // only real folders are.
        return entry.symlink_status(ec).type() == fs::file_type::directory &&
               (util::is_temporary_name(name, prefix) || util::is_temporary_name(name, prefix, ".old"));
      });
    }
    return {};
  }

  const shell::CommandTable& commands() const override { return commands_; }

 private:
  enum class Job { Download, Install, DownloadAndInstall };

  // A text error reaches the page as a JSON string.
  static void answer(shell::Invoke& invoke, Result<Json> result) {
    if (result) return invoke.respond(std::move(*result));
    invoke.respond(std::unexpected(Json(result.error())));
  }

  void run(shell::Invoke& invoke, Job job) {
    std::optional<ProgressReport> progress;
    // install reads no on_progress. A bad value is refused before the lock, so it never shows up
    // as "already in progress".
    if (job != Job::Install) {
      auto handler = progress_handler(invoke.args);
      if (!handler) return invoke.respond(std::unexpected(Json(handler.error())));
      // Without a window there is no page to tell.
      if (*handler && invoke.window) progress.emplace(*invoke.window, invoke.document, **handler);
    }
    // One download or install at a time: they share the pending download and the bundle.
    std::unique_lock lock(busy_, std::try_to_lock);
    if (!lock) return invoke.respond(std::unexpected(Json("an update is already in progress")));
    ProgressReport* report = progress ? &*progress : nullptr;
    // A plain install gets no report, even if the page passed a callback.
    Result<Json> result = job == Job::Install ? install(invoke, nullptr) : download(report);
    // The combined job installs only after a successful download, and reuses the same report so
    // the page hears installing.
    if (job == Job::DownloadAndInstall && result) result = install(invoke, report);
    answer(invoke, std::move(result));
  }

  Result<Release> fetch_release() const {
    const FetchLimits limits{options_.max_manifest_bytes, std::chrono::seconds(15), std::chrono::seconds(60),
                             std::chrono::seconds(30), 5};
    std::string failure;
    // Endpoints are tried in order; the first manifest that parses wins, and only the last failure
    // is returned.
    for (const auto& endpoint : endpoints_) {
      auto body = fetch_to_memory(endpoint, limits);
      auto release = body ? parse_release(*body) : std::unexpected(body.error());
      if (release) return release;
      failure = release.error();
    }
    return std::unexpected(failure);
  }

  Result<Json> check() const {
    auto release = fetch_release();
    if (!release) return std::unexpected(release.error());
    // A release equal to or older than ours is reported as unavailable, not as an error.
    const bool available = release->version > current_;
    // A newer release without an artifact for this platform is an error; an older one without it
    // is not.
    if (available && !release->artifact)
      return std::unexpected("release " + release->version.str() + " has no artifact for " +
                             updater_platform_key());
    // The page receives pub_date as date and notes as body.
    Json out = {
        {"available", available}, {"version", release->version.str()}, {"current_version", current_.str()}};
    if (release->pub_date) out["date"] = *release->pub_date;
    if (release->notes) out["body"] = *release->notes;
    return out;
  }

  // Caller holds busy_.
  Result<Json> download(ProgressReport* progress) {
    auto release = fetch_release();
    if (!release) return std::unexpected(release.error());
    if (!(release->version > current_))
      return std::unexpected("no newer version: the release is " + release->version.str() + ", this is " +
                             current_.str());
    if (!release->artifact)
      return std::unexpected("release " + release->version.str() + " has no artifact for " +
                             updater_platform_key());
    // Key ids are compared first, so a signature by another key is refused before anything is
    // fetched.
    if (release->artifact->signature.key_id != key_.key_id)
      return std::unexpected("refused the download: the signature was made with another key");
    // A fresh folder in the system temp folder for each download, not beside the bundle.
    auto dir = make_private_dir(fs::temp_directory_path(), "velkora-update-");
    if (!dir) return std::unexpected(dir.error());
    Pending next{*dir, *dir / "artifact", release->artifact->signature, release->version};
    const FetchLimits limits{options_.max_artifact_bytes, std::chrono::seconds(15),
                             std::chrono::seconds(1800), std::chrono::seconds(60), 5};
    auto fetched = fetch_to_file(release->artifact->url, next.file, limits, progress);
    // Verification runs only on a fetched file; a fetch error passes through unchanged.
    auto verified = fetched ? verify_file(key_, next.signature, next.file) : fetched;
    if (!verified) {
      remove_tree(next.dir);
      // fetched tells which step failed, so only signature failures carry the "refused" prefix.
      return std::unexpected(fetched ? "refused the download: " + verified.error() : verified.error());
    }
    std::error_code ec;
    const std::uint64_t size = fs::file_size(next.file, ec);
    // The earlier download is replaced only now, so a failed download leaves it installable.
    if (pending_) remove_tree(pending_->dir);
    pending_ = std::move(next);
    // A size that cannot be read is reported as 0 rather than failing a download that is already
    // verified.
    if (progress) progress->finished(ec ? 0 : size);
    return Json{{"version", pending_->version.str()}, {"size", ec ? 0 : size}};
  }

  Result<fs::path> bundle_dir(const shell::App& app) const {
    std::error_code ec;
    if (!options_.bundle_dir.empty()) {
      // canonical resolves links so that the swap acts on the real folder.
      auto dir = fs::canonical(options_.bundle_dir, ec);
      if (ec) return std::unexpected("bundle not found: " + ec.message());
      return dir;
    }
    auto resources = app.resource_dir();
    if (!resources) return std::unexpected(resources.error());
    // The resource folder is Contents/Resources, so two parents up is the bundle:
    // /Applications/Velkora.app/Contents/Resources gives /Applications/Velkora.app.
    return resources->parent_path().parent_path();
  }

  // Caller holds busy_. A download that cannot be installed is dropped: trying it again
  // would fail the same way.
  Result<Json> install(const shell::Invoke& invoke, const ProgressReport* progress) {
    if (!pending_) return std::unexpected("nothing to install: no verified download");
    auto result = install_pending(invoke, progress);
    // install_pending reads pending_, so the download is cleared only after it returns, whatever
    // the result.
    remove_tree(pending_->dir);
    pending_.reset();
    return result;
  }

  Result<Json> install_pending(const shell::Invoke& invoke, const ProgressReport* progress) {
    // Checked again: the file sat on disk since it was verified.
    if (auto ok = verify_file(key_, pending_->signature, pending_->file); !ok)
      return std::unexpected("refused the download: " + ok.error());
    auto bundle = bundle_dir(invoke.app);
    if (!bundle) return std::unexpected(bundle.error());
    std::error_code ec;
    // symlink_status refuses a bundle path that is itself a link; its permissions are reused for
    // the new bundle.
    const auto status = fs::symlink_status(*bundle, ec);
    if (ec || status.type() != fs::file_type::directory)
      return std::unexpected("the bundle is not a folder: " + bundle->string());

    // Until the old bundle is gone: a launch meanwhile must not take the staged folder for a
    // leftover.
    const util::FolderInUse installing(bundle->parent_path());
    // Made in the bundle's own folder, which the renames need, and named with the prefix that
    // initialize's sweep looks for.
    auto staged = make_private_dir(bundle->parent_path(), "." + bundle->filename().string() + ".update-");
    if (!staged) return std::unexpected(staged.error());
    if (progress) progress->installing();
    auto installed = [&]() -> Result<void> {
      if (auto ok = unpack_archive(pending_->file, *staged); !ok) return std::unexpected(ok.error());
      // The archive must unpack to a bundle with Contents at its top, the layout bundle_dir
      // expects.
      if (fs::symlink_status(*staged / "Contents", ec).type() != fs::file_type::directory)
        return std::unexpected("the archive holds no bundle (no Contents folder)");
      // The new bundle takes the old one's mode in place of mkdtemp's 0700.
      fs::permissions(*staged, status.permissions(), ec);
      if (ec) return std::unexpected("cannot prepare the new bundle: " + ec.message());
      // The swap comes last, so any earlier failure leaves the running bundle untouched.
      return swap_folders(*staged, *bundle);
    }();
    // After a swap this is the old bundle; otherwise the partial unpack.
    remove_tree(*staged);
    if (!installed) return std::unexpected("install failed, nothing changed: " + installed.error());
    return Json{{"version", pending_->version.str()}};
  }

  UpdaterOptions options_;
  std::vector<std::string> endpoints_;
  PublicKey key_;
  util::Version current_;
  // Held for a whole download or install; check does not take it.
  std::mutex busy_;
  // Set by download and cleared by install; apart from the destructor, it is touched only while
  // busy_ is held.
  std::optional<Pending> pending_;
  // check runs without the lock; it reads only fields set in initialize.
  const shell::CommandTable commands_{
      {"check", [this](shell::Invoke& invoke) { answer(invoke, check()); }},
      {"download", [this](shell::Invoke& invoke) { run(invoke, Job::Download); }},
      {"install", [this](shell::Invoke& invoke) { run(invoke, Job::Install); }},
      {"download_and_install", [this](shell::Invoke& invoke) { run(invoke, Job::DownloadAndInstall); }},
  };
};

}  // namespace

// Chosen at compile time; a system that is not listed fails the build.
const char* updater_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__linux__) && defined(__i386__)
  return "linux-i686";
#elif defined(__linux__) && defined(__arm__)
  return "linux-armv7";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-x86_64";
#else
#error "no release platform key for this system"
#endif
}

std::unique_ptr<shell::Plugin> make_updater_plugin(UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

// Default options: the running bundle, a 1 MiB manifest limit and a 1 GiB artifact limit.
std::unique_ptr<shell::Plugin> make_updater_plugin() {
  return make_updater_plugin(UpdaterOptions{});
}

}  // namespace velkora::plugins
