// The updater against a release server on loopback over https (its certificate from a test CA
// that stands in for the system's): manifests, artifacts signed by the minisign tool with
// throwaway keys, and a bundle of its own that must change only after a verified, well-formed
// release.
#include "platform/plugins/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>
#include <set>

#include "platform/plugins/plugins.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "platform/util/leftovers.hpp"
#include "src/context/app_context.hpp"
#include "tests/integration/updater/release_kit.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trust_test_ca.hpp"

namespace velkora {
namespace {

// Registering TrustTestCa as a global environment sets it up before the first test and tears it
// down after the last; the variable exists only so the registration runs during static
// initialisation.
[[maybe_unused]] const auto* const kTrustedCa = ::testing::AddGlobalTestEnvironment(new testing::TrustTestCa);

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::SignatureForm;
using Json = nlohmann::json;
using Kind = ArchiveEntry::Kind;

// Every caller passes a version that parses, so the parse result is used directly.
shell::AppContext context_at(const std::string& version) {
  shell::AppContext context;
  context.package_info.version = *util::Version::parse(version);
  return context;
}

std::string form_name(SignatureForm form) {
  return form == SignatureForm::Legacy ? "Legacy" : "Prehashed";
}

// The same layout SetUp writes for the installed bundle (a script, version.txt and a relative
// current link to it), with new contents. A successful install therefore shows as a script that
// echoes new and a current link that now reads 1.1.0.
const std::vector<ArchiveEntry> kNewBundle = {
    {"Contents/", Kind::Dir, "", 0755},
    {"Contents/MacOS/velkora", Kind::File, "#!/bin/sh\necho new\n", 0755},
    {"Contents/Resources/version.txt", Kind::File, "1.1.0\n", 0644},
    {"Contents/Resources/current", Kind::Symlink, "version.txt", 0777},
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // Downloads go to the system's temporary folder; here, one the test can inspect.
    const char* old = std::getenv("TMPDIR");
    // Kept so TearDown can put back the value the process had, or unset the variable when there
    // was none.
    if (old) old_tmpdir_ = old;
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    fs::create_directories(root_ / "keys");
    fs::create_directories(root_ / "served");
    // A fresh key pair for every test, so a signature made in one test never verifies in another.
    key_ = testing::make_signing_key(root_ / "keys", "release");
    bundle_ = root_ / "apps" / "Velkora.app";
    testing::write_file(bundle_ / "Contents/MacOS/velkora", "#!/bin/sh\necho old\n");
    testing::write_file(bundle_ / "Contents/Resources/version.txt", "1.0.3\n");
    // The link is relative, so reading current through it gives version.txt's text, both here and
    // after an install that keeps the same link.
    fs::create_symlink("version.txt", bundle_ / "Contents/Resources/current");
  }
  void TearDown() override {
    // The plugin is destroyed first, while TMPDIR still points at the test's folder.
    plugin_.reset();
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  Json config() const {
    // The pubkey is the base64 of the whole public key file, its comment line included; the
    // malformed cases in InitialisationRefusesMalformedSections vary exactly this form.
    return {{"endpoints", {server_.url("/latest.json")}}, {"pubkey", testing::base64(key_.public_text)}};
  }

  // bundle_dir is always overwritten, so callers set only the other options. The default current
  // version matches the 1.0.3 SetUp writes to version.txt.
  void start_plugin(plugins::UpdaterOptions options = {}, const std::string& current = "1.0.3") {
    options.bundle_dir = bundle_;
    app_.emplace(shell::fake::make_fake_app(context_at(current)));
    shell::WindowSpec spec;
    spec.label = "main";
    // The window labelled main is the last one built, so its page is what call sends commands from
    // and where progress callbacks arrive.
    ASSERT_TRUE(app_->backend->build_window(std::move(spec)));
    page_ = app_->backend->windows.back();
    plugin_ = plugins::make_updater_plugin(std::move(options));
    // Initialisation reads the endpoint from server_, so the server must exist, though routes may
    // still be added afterwards.
    const auto ready = plugin_->initialize(app_->app, config());
    ASSERT_TRUE(ready) << ready.error();
  }

  // Runs the command as the page the window "main" shows would.
  shell::CommandResult call(const std::string& name, Json args = Json::object()) {
    // The command goes out under the plugin's own prefix, and attaching the page as sender lets
    // the plugin address callbacks to that window's document.
    testing::TestInvoke call(app_->app, "plugin:updater|" + name, std::move(args));
    if (page_) call.from(shell::Window(page_));
    plugin_->invoke(name, call.invoke());
    // A command that gives no answer within two minutes turns into an error whose text is "no
    // answer".
    return call.wait(std::chrono::seconds(120)).value_or(std::unexpected(Json("no answer")));
  }

  // Serves `artifact_path` as the release's artifact with `signature` (a signature file's text).
  void publish(const std::string& version, const fs::path& artifact_path, const std::string& signature) {
    // The route holds the file's bytes as they are at this moment, so a change to the file after
    // publishing does not change what is served.
    server_.route("/artifact.tar.gz", testing::read_file(artifact_path), "application/gzip");
    // A manifest with one platform entry, under the key the updater looks up for this platform,
    // and the signature file's text encoded in base64.
    Json manifest = {
        {"version", version},
        {"notes", "Faster start-up"},
        {"pub_date", "2025-03-01T10:00:00Z"},
        {"platforms",
         {{plugins::updater_platform_key(),
           {{"url", server_.url("/artifact.tar.gz")}, {"signature", testing::base64(signature)}}}}}};
    // Setting a route again replaces it, so each publish replaces the previous release.
    server_.route("/latest.json", manifest.dump(), "application/json");
  }

  // An archive of `entries`, signed with the release key, published as `version`.
  fs::path publish_archive(const std::vector<ArchiveEntry>& entries, SignatureForm form,
                           const std::string& version = "1.1.0") {
    // Every call writes the same path, so the served archive is always the latest one published.
    const fs::path artifact = root_ / "served" / "artifact.tar.gz";
    testing::write_archive(artifact, entries);
    publish(version, artifact, testing::sign_file(key_, artifact, form));
    return artifact;
  }

  // Covers the bundle and its neighbours in apps, so files left beside the bundle also show as a
  // change.
  std::map<std::string, std::string> snapshot() const { return testing::tree_snapshot(root_ / "apps"); }
  // Downloads go under root_/tmp because SetUp pointed TMPDIR there, so an empty folder means
  // nothing was left behind.
  bool temp_empty() const { return fs::is_empty(root_ / "tmp"); }

  testing::TempDir tmp_;
  fs::path root_;
  fs::path bundle_;
  std::optional<std::string> old_tmpdir_;
  testing::SigningKey key_;
  testing::HttpServer server_{0, testing::Scheme::Https};
  std::optional<shell::fake::FakeApp> app_;
  std::shared_ptr<shell::fake::FakeWindow> page_;
  std::unique_ptr<shell::Plugin> plugin_;
};

TEST_F(UpdaterTest, InitialisationRefusesMalformedSections) {
  const std::string good_key = testing::base64(key_.public_text);
  // The public key file has a comment line and then the key line; these split it at the first
  // newline, the comment keeping its newline.
  const std::string key_line = key_.public_text.substr(key_.public_text.find('\n') + 1);
  const std::string comment = key_.public_text.substr(0, key_.public_text.find('\n') + 1);
  // The same key with the prehashed-signature tag, which no public key carries.
  std::string wrong_tag_line = key_line;
  wrong_tag_line[1] = 'U';  // "RW" encodes "Ed"; "RU" encodes "ED"
  const Json url = server_.url("/latest.json");
  struct Case {
    std::string what;
    Json section;
  };
  // Each case breaks one thing in an otherwise good section, so a refusal can only come from that
  // one thing.
  const std::vector<Case> cases = {
      {"no section", nullptr},
      {"no endpoints", {{"pubkey", good_key}}},
      {"endpoints not an array", {{"endpoints", url}, {"pubkey", good_key}}},
      {"empty endpoints", {{"endpoints", Json::array()}, {"pubkey", good_key}}},
      {"endpoint not text", {{"endpoints", {42}}, {"pubkey", good_key}}},
      {"endpoint not a URL", {{"endpoints", {"latest.json"}}, {"pubkey", good_key}}},
      {"plain http elsewhere",
       {{"endpoints", {"http://releases.example.com/latest.json"}}, {"pubkey", good_key}}},
      {"plain http to this machine",
       {{"endpoints", {"http://127.0.0.1:3000/latest.json"}}, {"pubkey", good_key}}},
      {"other scheme", {{"endpoints", {"ftp://releases.example.com/latest.json"}}, {"pubkey", good_key}}},
      {"no pubkey", {{"endpoints", {url}}}},
      {"pubkey not text", {{"endpoints", {url}}, {"pubkey", 7}}},
      {"pubkey not base64", {{"endpoints", {url}}, {"pubkey", "not base64!"}}},
      {"pubkey the bare key line", {{"endpoints", {url}}, {"pubkey", testing::base64(key_line)}}},
      {"pubkey wrong tag", {{"endpoints", {url}}, {"pubkey", testing::base64(comment + wrong_tag_line)}}},
      {"pubkey short",
       {{"endpoints", {url}}, {"pubkey", testing::base64(comment + key_line.substr(0, 40) + "\n")}}},
      {"pubkey without comment", {{"endpoints", {url}}, {"pubkey", testing::base64("x\n" + key_line)}}},
  };
  auto fake = shell::fake::make_fake_app(context_at("1.0.3"));
  // A fresh plugin for each case, so no refusal depends on what an earlier initialisation left
  // behind.
  for (const auto& c : cases) {
    auto plugin = plugins::make_updater_plugin({});
    EXPECT_FALSE(plugin->initialize(fake.app, c.section)) << c.what;
  }
  // The same app then accepts the good section, which shows the refusals came from the sections
  // and not from the app.
  auto plugin = plugins::make_updater_plugin({});
  const auto ok = plugin->initialize(fake.app, config());
  EXPECT_TRUE(ok) << ok.error();
}

TEST_F(UpdaterTest, TheProductConfigurationIsAccepted) {
  // The product's own context, so the updater section actually shipped must pass the same checks
  // as the cases above.
  const shell::AppContext context = context::build_app_context();
  auto fake = shell::fake::make_fake_app(context_at("1.0.3"));
  auto plugin = plugins::make_updater_plugin();
  const auto ok = plugin->initialize(fake.app, context.config.plugins.at("updater"));
  EXPECT_TRUE(ok) << ok.error();
}

// Runs every accepted-update test once with each signature form.
class AcceptedUpdate : public UpdaterTest, public ::testing::WithParamInterface<SignatureForm> {};

TEST_P(AcceptedUpdate, ReplacesTheBundleWithTheSignedRelease) {
  publish_archive(kNewBundle, GetParam());
  start_plugin();

  const auto checked = call("check");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (Json{{"available", true},
                            {"version", "1.1.0"},
                            {"current_version", "1.0.3"},
                            {"date", "2025-03-01T10:00:00Z"},
                            {"body", "Faster start-up"}}));

  const auto installed = call("download_and_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (Json{{"version", "1.1.0"}}));
  EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/velkora"), "#!/bin/sh\necho new\n");
  // The archive gave the script mode 0755, and the installed file must still be executable by its
  // owner.
  EXPECT_EQ(fs::status(bundle_ / "Contents/MacOS/velkora").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(testing::read_file(bundle_ / "Contents/Resources/current"), "1.1.0\n");
  // Nothing is left beside the bundle or in the temporary folder.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_ / "apps"), fs::directory_iterator()),
            std::vector<fs::path>{bundle_});
  EXPECT_TRUE(temp_empty());
}

TEST_P(AcceptedUpdate, DownloadKeepsTheVerifiedFileUntilInstall) {
  publish_archive(kNewBundle, GetParam());
  start_plugin();
  const auto before = snapshot();

  // Install before any download has nothing verified to use and must say so.
  const auto nothing = call("install");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "nothing to install: no verified download");

  const auto downloaded = call("download");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ((*downloaded)["version"], "1.1.0");
  // The reported size is the served artifact's size in bytes.
  EXPECT_EQ((*downloaded)["size"], fs::file_size(root_ / "served/artifact.tar.gz"));
  // Downloading alone leaves apps unchanged; only install touches the bundle.
  EXPECT_EQ(snapshot(), before);

  const auto installed = call("install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::read_file(bundle_ / "Contents/Resources/version.txt"), "1.1.0\n");
  EXPECT_TRUE(temp_empty());
}

TEST_P(AcceptedUpdate, ADownloadChangedOnDiskIsNotInstalled) {
  publish_archive(kNewBundle, GetParam());
  start_plugin();
  const auto before = snapshot();
  ASSERT_TRUE(call("download"));

  // Takes a regular file found under the temporary folder as the kept download; the test expects
  // the download to leave one there.
  fs::path kept;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
    if (e.is_regular_file()) kept = e.path();
  ASSERT_FALSE(kept.empty());
  std::string data = testing::read_file(kept);
  // Flips the lowest bit of the middle byte, e.g. 0x41 becomes 0x40, after the download was
  // verified.
  data[data.size() / 2] ^= 0x01;
  testing::write_file(kept, data);

  const auto installed = call("install");
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().get<std::string>().find("does not match"), std::string::npos)
      << installed.error();
  // The refused install leaves the bundle and its neighbours exactly as they were before the
  // download.
  EXPECT_EQ(snapshot(), before);
}

// The third argument names each instance after its form, e.g.
// ReplacesTheBundleWithTheSignedRelease/Legacy.
INSTANTIATE_TEST_SUITE_P(BothForms, AcceptedUpdate,
                         ::testing::Values(SignatureForm::Legacy, SignatureForm::Prehashed),
                         [](const auto& param_info) { return form_name(param_info.param); });

// Each case publishes a release whose artifact or signature is wrong in one way.
struct BadSignature {
  std::string name;
  std::string expected;  // part of the error
  // Whether the updater is expected to fetch the artifact before refusing; a signature that can be
  // refused by itself should stop it earlier.
  bool artifact_requested;
  std::function<void(const fs::path& keys, const fs::path& artifact, SignatureForm, std::string& signature)>
      spoil;
};

// Each spoil runs after the good signature is made and before publishing, so it may change either
// the archive or the signature text.
const std::vector<BadSignature> kBadSignatures = {
    {"TamperedFile", "does not match the file", true,
     [](const fs::path&, const fs::path& artifact, SignatureForm, std::string&) {
       std::string data = testing::read_file(artifact);
       // Flips bit 0x20 of the middle byte after signing, so the signature no longer covers the
       // served bytes.
       data[data.size() / 2] ^= 0x20;
       testing::write_file(artifact, data);
     }},
    {"TamperedTrustedComment", "trusted comment", true,
     [](const fs::path&, const fs::path&, SignatureForm, std::string& signature) {
       // The default trusted comment sign_file passes, changed only in the case of one letter, so
       // only the global signature over it can catch the change.
       const std::string line = "trusted comment: release artifact";
       signature.replace(signature.find(line), line.size(), "trusted comment: release artifacT");
     }},
    {"AnotherKey", "another key", false,
     [](const fs::path& keys, const fs::path& artifact, SignatureForm form, std::string& signature) {
       signature = testing::sign_file(testing::make_signing_key(keys, "other"), artifact, form);
     }},
    {"TruncatedSignature", "signature", false,
     [](const fs::path&, const fs::path&, SignatureForm, std::string& signature) {
       // line_end is the end of the second line, the signature line; removing the eight characters
       // before it shortens that line and leaves the others intact.
       const auto line_end = signature.find('\n', signature.find('\n') + 1);
       signature.erase(line_end - 8, 8);
     }},
    {"MissingGlobalSignature", "four lines", false,
     [](const fs::path&, const fs::path&, SignatureForm, std::string& signature) {
       // Cuts from the last trusted comment line to the end, leaving only two of the file's lines.
       signature.erase(signature.rfind("trusted comment:"));
     }},
};

// Lets gtest print a case by its name rather than by the bytes of the struct.
void PrintTo(const BadSignature& bad, std::ostream* out) {
  *out << bad.name;
}

class RefusedSignature : public UpdaterTest,
                         public ::testing::WithParamInterface<std::tuple<BadSignature, SignatureForm>> {};

TEST_P(RefusedSignature, LeavesTheBundleAlone) {
  // The two parameters are a spoiling case and the form the good signature was made in.
  const auto& [bad, form] = GetParam();
  const fs::path artifact = root_ / "served" / "artifact.tar.gz";
  testing::write_archive(artifact, kNewBundle);
  std::string signature = testing::sign_file(key_, artifact, form);
  bad.spoil(root_ / "keys", artifact, form, signature);
  publish("1.1.0", artifact, signature);
  start_plugin();
  const auto before = snapshot();

  // Both entry points must refuse, and neither may leave a verified download for install to pick
  // up.
  for (const char* command : {"download", "download_and_install"}) {
    const auto result = call(command);
    ASSERT_FALSE(result) << command;
    EXPECT_NE(result.error().get<std::string>().find(bad.expected), std::string::npos)
        << command << ": " << result.error();
    EXPECT_FALSE(call("install")) << "nothing may be left to install after " << command;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(temp_empty());
  // Another key's or a malformed signature is refused before anything is downloaded.
  const auto requests = server_.requests();
  // The artifact was fetched exactly when the case says it should be.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/artifact.tar.gz") > 0, bad.artifact_requested);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSignature,
                         ::testing::Combine(::testing::ValuesIn(kBadSignatures),
                                            ::testing::Values(SignatureForm::Legacy,
                                                              SignatureForm::Prehashed)),
                         [](const auto& param_info) {
                           // Names join the case and the form, e.g. TamperedFileLegacy.
                           return std::get<0>(param_info.param).name +
                                  form_name(std::get<1>(param_info.param));
                         });

TEST_F(UpdaterTest, NoUpdateUnlessTheReleaseIsNewer) {
  publish_archive(kNewBundle, SignatureForm::Prehashed);
  start_plugin();
  const auto before = snapshot();
  // Older releases, the same version, a prerelease of it and the same version with build metadata:
  // none of them counts as newer than 1.0.3.
  for (const std::string version : {"1.0.2", "1.0.3", "1.0.3-rc.1", "1.0.3+build.7", "0.9.9"}) {
    // Republishing replaces both routes, so the same plugin sees each version in turn.
    publish_archive(kNewBundle, SignatureForm::Prehashed, version);
    const auto checked = call("check");
    ASSERT_TRUE(checked) << version << ": " << checked.error();
    EXPECT_EQ((*checked)["available"], false) << version;
    EXPECT_EQ((*checked)["version"], version);
    const auto installed = call("download_and_install");
    ASSERT_FALSE(installed) << version;
    EXPECT_NE(installed.error().get<std::string>().find("no newer version"), std::string::npos)
        << installed.error();
  }
  // Versions are compared as semantic versions, not as text.
  publish_archive(kNewBundle, SignatureForm::Prehashed, "1.0.10");
  // 1.0.10 is newer than 1.0.3 as a semantic version, although as text "1.0.10" sorts before
  // "1.0.3".
  EXPECT_EQ((*call("check"))["available"], true);
  // Versions that are not well-formed semantic versions make check itself fail, not just report no
  // update.
  for (const std::string version : {"v1.1.0", "1.1", "01.1.0", ""}) {
    publish_archive(kNewBundle, SignatureForm::Prehashed, version);
    EXPECT_FALSE(call("check")) << version;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(temp_empty());
}

TEST_F(UpdaterTest, OversizedResponsesAreRefused) {
  // The artifact limit is the test's; the manifest's is the product's own.
  const fs::path artifact = root_ / "served" / "big.tar.gz";
  std::vector<ArchiveEntry> big = kNewBundle;
  // 300 KiB of random bytes does not compress, so the gzip archive stays above the 256 KiB limit
  // set below.
  std::string noise(300 * 1024, '\0');
  randombytes_buf(noise.data(), noise.size());
  big.push_back({"Contents/Resources/noise.bin", Kind::File, noise, 0644});
  testing::write_archive(artifact, big);
  publish("1.1.0", artifact, testing::sign_file(key_, artifact, SignatureForm::Prehashed));
  // 256 * 1024 is 262144, the number the error below must name.
  start_plugin({.bundle_dir = {}, .max_artifact_bytes = 256 * 1024});
  const auto before = snapshot();

  const auto too_big = call("download_and_install");
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().get<std::string>().find("larger than 262144 bytes"), std::string::npos)
      << too_big.error();

  Json manifest = Json::parse(R"({"version": "1.1.0"})");
  // Notes of 2 MiB; only "larger than" is checked because the manifest's limit is the product's
  // own and its number is not stated here.
  manifest["notes"] = std::string(std::size_t{1} << 21, 'x');
  server_.route("/latest.json", manifest.dump(), "application/json");
  const auto huge = call("check");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().get<std::string>().find("larger than"), std::string::npos) << huge.error();

  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(temp_empty());
}

TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToPermittedAddresses) {
  publish_archive(kNewBundle, SignatureForm::Prehashed);
  server_.route("/real.json", "{\"version\": \"1.0.0\"}", "application/json");
  server_.redirect("/moved.json", server_.url("/real.json"), 301);
  // A redirect from https to plain http on another host.
  server_.redirect("/insecure.json", "http://releases.example.com/latest.json");
  // The same release over plain http on this machine is no better.
  testing::HttpServer plain;
  plain.route("/real.json", "{\"version\": \"1.0.0\"}", "application/json");
  server_.redirect("/plain.json", plain.url("/real.json"));
  // Redirects to itself, so following it never reaches a body.
  server_.redirect("/loop.json", server_.url("/loop.json"));
  start_plugin();

  // Each endpoint gets a fresh plugin that is swapped into plugin_ so call uses it; the plugin
  // swapped out is destroyed when the lambda returns.
  auto check_at = [&](const std::string& path) {
    auto plugin = plugins::make_updater_plugin({.bundle_dir = bundle_});
    Json section = config();
    section["endpoints"] = {server_.url(path)};
    EXPECT_TRUE(plugin->initialize(app_->app, section));
    std::swap(plugin, plugin_);
    return call("check");
  };
  const auto moved = check_at("/moved.json");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["version"], "1.0.0");
  const auto insecure = check_at("/insecure.json");
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().get<std::string>().find("refused redirect"), std::string::npos)
      << insecure.error();
  const auto to_plain = check_at("/plain.json");
  ASSERT_FALSE(to_plain);
  EXPECT_NE(to_plain.error().get<std::string>().find("refused redirect"), std::string::npos)
      << to_plain.error();
  // The plain server saw no request at all: the redirect to it was refused before any connection.
  EXPECT_EQ(plain.requests(), std::vector<std::string>{});
  const auto loop = check_at("/loop.json");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().get<std::string>().find("too many redirects"), std::string::npos) << loop.error();
  const auto requests = server_.requests();
  // Six requests reached the looping path: the first one and five followed redirects, and the
  // sixth response is the redirect that was refused.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/loop.json"), 6);
}

TEST_F(UpdaterTest, AServerWithAnUntrustedCertificateIsRefused) {
  const fs::path cert = root_ / "keys" / "cert.pem", cert_key = root_ / "keys" / "cert-key.pem";
  const auto made = testing::run_to_end(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=127.0.0.1", "-days", "1", "-keyout", cert_key.string(), "-out", cert.string()},
      {}, std::chrono::seconds(30));
  ASSERT_EQ(testing::describe_status(made.status), "exit 0") << made.err;
  // Port 0 lets the system choose a free port, which s_server prints in its ACCEPT line and the
  // code below reads back.
  testing::Subprocess tls({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(), "-key",
                           cert_key.string(), "-www"});
  ASSERT_TRUE(tls.wait_for_out("ACCEPT 127.0.0.1:", std::chrono::seconds(10))) << tls.err();
  const std::string marker = "ACCEPT 127.0.0.1:";
  // The port is the text after the marker up to the end of its line.
  const std::string out = tls.out().substr(tls.out().find(marker) + marker.size());
  const std::string port = out.substr(0, out.find('\n'));

  app_.emplace(shell::fake::make_fake_app(context_at("1.0.3")));
  plugin_ = plugins::make_updater_plugin({.bundle_dir = bundle_});
  Json section = config();
  section["endpoints"] = {"https://127.0.0.1:" + port + "/latest.json"};
  ASSERT_TRUE(plugin_->initialize(app_->app, section));
  const auto result = call("check");
  ASSERT_FALSE(result);
  // Refused at the connection, whatever words the TLS library has for it: a body fetched
  // anyway would fail later, as a manifest that is not JSON.
  const std::string url = "https://127.0.0.1:" + port + "/latest.json";
  // rfind with position 0 checks only for a match at the very start, i.e. the error begins with
  // the fetch prefix for this URL.
  EXPECT_EQ(result.error().get<std::string>().rfind("cannot fetch " + url + ": ", 0), 0u) << result.error();
}

TEST_F(UpdaterTest, InstallsCutShortAreSweptAtStartUnlessAnInstallIsRunning) {
  const fs::path apps = root_ / "apps";
  // Left by installs that were killed: the staged folder, and the old bundle set aside.
  const fs::path left[] = {apps / ".Velkora.app.update-Ab12Cd", apps / ".Velkora.app.update-Xy34Zw.old"};
  for (const auto& dir : left) testing::write_file(dir / "Contents/MacOS/velkora", "partial");
  // Not what an install leaves: kept.
  const fs::path kept[] = {apps / ".Velkora.app.update-keep-me/file", apps / ".Other.app.update-Ab12Cd/file",
                           apps / ".Velkora.app.update-Qw56Er"};
  for (const auto& path : kept) testing::write_file(path, "kept");
  const auto bundle_before = testing::tree_snapshot(bundle_);
  {
    // Another instance in the middle of an install holds the folder.
    const util::FolderInUse installing(apps);
    start_plugin();
    for (const auto& dir : left) EXPECT_TRUE(fs::exists(dir)) << dir;
  }
  // Started again after the folder was released, so this time the leftovers must go.
  start_plugin();
  for (const auto& dir : left) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const auto& path : kept) EXPECT_EQ(testing::read_file(path), "kept") << path;
  EXPECT_EQ(testing::tree_snapshot(bundle_), bundle_before);
}

struct BadArchive {
  std::string name;
  std::vector<ArchiveEntry> entries;
  std::string expected;
};

void PrintTo(const BadArchive& bad, std::ostream* out) {
  *out << bad.name;
}

class RefusedArchive : public UpdaterTest, public ::testing::WithParamInterface<BadArchive> {};

TEST_P(RefusedArchive, LeavesTheBundleAndItsSurroundingsAlone) {
  // The bad entries are appended to a valid bundle, so only they can be the cause of the refusal.
  std::vector<ArchiveEntry> entries = kNewBundle;
  for (auto entry : GetParam().entries) {
    // Absolute names point into the test's own folder, so a write there would show.
    if (entry.path.starts_with("ROOT/")) entry.path = (root_ / "apps" / entry.path.substr(5)).string();
    if (entry.data.starts_with("ROOT/")) entry.data = (root_ / "apps" / entry.data.substr(5)).string();
    entries.push_back(entry);
  }
  publish_archive(entries, SignatureForm::Prehashed);
  start_plugin();
  const auto before = snapshot();

  const auto result = call("download_and_install");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().get<std::string>().find(GetParam().expected), std::string::npos) << result.error();
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(temp_empty());
  // Nothing landed above the bundle's folder either.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(root_)) top.insert(e.path().filename());
  // The test root holds exactly the folders SetUp made, so any entry that escaped would show as an
  // extra name here.
  EXPECT_EQ(top, (std::set<std::string>{"apps", "keys", "served", "tmp"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArchive,
    ::testing::Values(
        BadArchive{"ParentEscape", {{"../escaped", Kind::File, "x"}}, "parent reference"},
        BadArchive{"NestedParentEscape", {{"Contents/../../escaped", Kind::File, "x"}}, "parent reference"},
        BadArchive{"AbsolutePath", {{"ROOT/escaped", Kind::File, "x"}}, "absolute path"},
        BadArchive{"SymlinkOut", {{"Contents/out", Kind::Symlink, "../../escaped"}}, "symbolic link out"},
        BadArchive{"SymlinkAbsolute", {{"Contents/out", Kind::Symlink, "ROOT/escaped"}}, "absolute path"},
        // Each link alone stays inside; followed one after the other they leave the bundle.
        BadArchive{"SymlinkChainOut",
                   {{"Contents/top", Kind::Symlink, ".."}, {"Contents/up", Kind::Symlink, "top/.."}},
                   "symbolic link out"},
        BadArchive{"WriteThroughSymlink",
                   {{"Contents/top", Kind::Symlink, ".."}, {"Contents/top/planted", Kind::File, "x"}},
                   "cannot unpack"},
        BadArchive{"Hardlink",
                   {{"Contents/passwd", Kind::Hardlink, "ROOT/Velkora.app/Contents/MacOS/velkora"}},
                   "hard link"},
        BadArchive{
            "RelativeHardlink", {{"Contents/copy", Kind::Hardlink, "Contents/MacOS/velkora"}}, "hard link"},
        BadArchive{"Fifo", {{"Contents/pipe", Kind::Fifo, ""}}, "unsupported file type"}),
    [](const auto& param_info) { return param_info.param.name; });

// A well-signed archive that lacks the Contents folder must still be refused.
TEST_F(UpdaterTest, AnArchiveWithoutABundleIsRefused) {
  publish_archive({{"README", Kind::File, "hello"}}, SignatureForm::Legacy);
  start_plugin();
  const auto before = snapshot();
  const auto result = call("download_and_install");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().get<std::string>().find("no Contents folder"), std::string::npos)
      << result.error();
  EXPECT_EQ(snapshot(), before);
}

// Progress reports for a download: a release of a few MiB of noise that the server sends
// slowly, in pieces, reached through a redirect whose own response must not count.
class DownloadProgress : public UpdaterTest {
 protected:
  // An arbitrary callback id the page is expected to receive with every report.
  static constexpr std::uint64_t kHandler = 42;

  // Publishes the release with its artifact paced; returns the artifact's size.
  std::uint64_t publish_slow_release(bool declare_length, bool tamper = false) {
    const fs::path artifact = root_ / "served" / "artifact.tar.gz";
    std::vector<ArchiveEntry> entries = kNewBundle;
    // Three MiB of random bytes, so the archive stays large after gzip and takes many paced
    // chunks.
    std::string noise(3 * 1024 * 1024, '\0');
    randombytes_buf(noise.data(), noise.size());
    entries.push_back({"Contents/Resources/noise.bin", Kind::File, noise, 0644});
    testing::write_archive(artifact, entries);
    const std::string signature = testing::sign_file(key_, artifact, SignatureForm::Prehashed);
    std::string body = testing::read_file(artifact);
    // Changed after signing, so the full body downloads and only verification fails.
    if (tamper) body[body.size() / 2] ^= 0x20;
    // 64 KiB every 10 ms: a 3 MiB body takes about 48 chunks and so about half a second.
    // declare_length decides whether the response states its length.
    server_.route_paced("/slow.tar.gz", body, 64 * 1024, std::chrono::milliseconds(10), declare_length);
    // The manifest points at the redirect, so the redirect's own response passes through the same
    // download path.
    server_.redirect("/moved.tar.gz", server_.url("/slow.tar.gz"));
    const Json manifest = {
        {"version", "1.1.0"},
        {"platforms",
         {{plugins::updater_platform_key(),
           {{"url", server_.url("/moved.tar.gz")}, {"signature", testing::base64(signature)}}}}}};
    server_.route("/latest.json", manifest.dump(), "application/json");
    // The size of what is served, which the progress reports must reach.
    return body.size();
  }

  // The payloads the page's callback was given, after checking they went to that callback of
  // the calling document.
  std::vector<Json> events(std::size_t from = 0) const {
    std::vector<Json> out;
    const auto calls = page_->callbacks();
    // from skips callbacks recorded by earlier commands.
    for (const auto& c : std::vector(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end())) {
      EXPECT_EQ(c.document, page_->document());
      EXPECT_EQ(c.handler, kHandler);
      out.push_back(c.payload);
    }
    return out;
  }

  // started, progress that grows to `size`, finished: what a successful download reports.
  // Returns the events after them.
  std::vector<Json> expect_download_events(const std::vector<Json>& events, std::uint64_t size,
                                           bool declared) {
    // Without a declared length every report carries a null total.
    const Json total = declared ? Json(size) : Json(nullptr);
    std::vector<Json> rest;
    EXPECT_FALSE(events.empty());
    if (events.empty()) return rest;
    EXPECT_EQ(events[0], (Json{{"event", "started"}, {"total", total}}));
    std::size_t i = 1;
    std::uint64_t last = 0;
    std::set<std::uint64_t> percents;
    for (; i < events.size() && events[i]["event"] == "progress"; ++i) {
      const auto downloaded = events[i]["downloaded"].get<std::uint64_t>();
      // Percent of the whole, e.g. 1500000 of 3000000 downloaded gives 50.
      percents.insert(downloaded * 100 / size);
      EXPECT_GT(downloaded, last) << "event " << i;
      EXPECT_LE(downloaded, size) << "event " << i;
      EXPECT_EQ(events[i], (Json{{"event", "progress"}, {"downloaded", downloaded}, {"total", total}}));
      last = downloaded;
    }
    EXPECT_EQ(last, size) << "the last progress names the whole size";
    if (declared) {
      // Blocks come in at most 16 KiB, less than a percent here: each percent has its report.
      for (std::uint64_t p = 1; p <= 100; ++p) EXPECT_TRUE(percents.contains(p)) << p << "% not reported";
    } else {
      // The pauses alone keep the transfer going for half a second, several report intervals.
      EXPECT_GE(i, 4u) << "too few progress reports";
    }
    EXPECT_LT(i, events.size());
    if (i < events.size()) {
      EXPECT_EQ(events[i], (Json{{"event", "finished"}, {"downloaded", size}}));
    }
    // min keeps the slice valid when no finished event came.
    rest.assign(events.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, events.size())), events.end());
    return rest;
  }
};

class ReportedDownload : public DownloadProgress, public ::testing::WithParamInterface<bool> {};

TEST_P(ReportedDownload, DownloadReportsStartedProgressAndFinishedInOrder) {
  const bool declared = GetParam();
  const auto size = publish_slow_release(declared);
  start_plugin();

  const auto downloaded = call("download", {{"on_progress", kHandler}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ((*downloaded)["size"], size);
  EXPECT_EQ(expect_download_events(events(), size, declared), std::vector<Json>{});
  const auto requests = server_.requests();
  // Exactly one fetch of each path: the manifest, the redirect and its target.
  EXPECT_EQ(requests, (std::vector<std::string>{"/latest.json", "/moved.tar.gz", "/slow.tar.gz"}));

  // install takes no callback and reports nothing.
  ASSERT_TRUE(call("install", {{"on_progress", kHandler}}));
  // install added no callbacks, so the total still equals the reports from the download.
  EXPECT_EQ(page_->callbacks().size(), events().size());
}

TEST_P(ReportedDownload, DownloadAndInstallReportsInstallingLast) {
  const bool declared = GetParam();
  const auto size = publish_slow_release(declared);
  start_plugin();

  const auto installed = call("download_and_install", {{"on_progress", kHandler}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::read_file(bundle_ / "Contents/Resources/version.txt"), "1.1.0\n");
  EXPECT_EQ(expect_download_events(events(), size, declared), (std::vector<Json>{{{"event", "installing"}}}));
}

INSTANTIATE_TEST_SUITE_P(Length, ReportedDownload, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Declared" : "Undeclared"; });

TEST_F(DownloadProgress, AFailedDownloadReportsNothingAfterItsProgress) {
  // The reports run to the full size, then verification refuses the file.
  const auto size = publish_slow_release(true, /*tamper=*/true);
  start_plugin();
  const auto before = snapshot();

  for (const char* command : {"download", "download_and_install"}) {
    // The count before this command, so its reports are read apart from the earlier command's.
    const std::size_t earlier = page_->callbacks().size();
    const auto result = call(command, {{"on_progress", kHandler}});
    ASSERT_FALSE(result) << command;
    EXPECT_NE(result.error().get<std::string>().find("does not match"), std::string::npos) << result.error();
    const auto seen = events(earlier);
    ASSERT_GE(seen.size(), 2u) << command;
    EXPECT_EQ(seen.front()["event"], "started") << command;
    // The last report is the full progress; no finished event follows a refused file.
    EXPECT_EQ(seen.back(), (Json{{"event", "progress"}, {"downloaded", size}, {"total", size}})) << command;
    for (const auto& e : seen) EXPECT_TRUE(e["event"] == "started" || e["event"] == "progress") << e;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(temp_empty());
}

TEST_F(DownloadProgress, AnOnProgressThatIsNotACallbackIdIsRefusedBeforeAnyFetch) {
  publish_slow_release(true);
  start_plugin();
  // Negative, fractional, floating point (even a whole 1e3), text, true, object, array, and
  // integers past 2^53 in either signed or unsigned form, down to the smallest int64.
  const std::vector<Json> refused = {-1,
                                     1.5,
                                     1e3,
                                     "1",
                                     true,
                                     Json::object(),
                                     Json::array({1}),
                                     Json(std::uint64_t{1} << 60),
                                     (std::uint64_t{1} << 53) + 1,
                                     Json(std::numeric_limits<std::uint64_t>::max()),
                                     Json(std::int64_t{1} << 54),
                                     Json(std::numeric_limits<std::int64_t>::min())};
  for (const char* command : {"download", "download_and_install"}) {
    for (const Json& value : refused) {
      const auto result = call(command, {{"on_progress", value}});
      ASSERT_FALSE(result) << command << " " << value;
      EXPECT_EQ(result.error(),
                "invalid args `on_progress`: expected a callback id (a whole number from 0 to 2^53)")
          << command << " " << value;
    }
  }
  // No request was made: the argument is refused before any fetch, even the manifest's.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{});
  EXPECT_EQ(page_->callbacks().size(), 0u);

  // The largest id a page's number holds, and null (no reports), are taken.
  ASSERT_TRUE(call("download", {{"on_progress", nullptr}}));
  EXPECT_EQ(page_->callbacks().size(), 0u);
  // 2^53 itself is accepted as the largest id, and is passed through unchanged as the handler.
  ASSERT_TRUE(call("download", {{"on_progress", std::uint64_t{1} << 53}}));
  ASSERT_FALSE(page_->callbacks().empty());
  EXPECT_EQ(page_->callbacks().front().handler, std::uint64_t{1} << 53);
  const std::size_t earlier = page_->callbacks().size();
  // A signed integer is accepted like an unsigned one and delivered as 3.
  ASSERT_TRUE(call("download", {{"on_progress", std::int64_t{3}}}));
  ASSERT_GT(page_->callbacks().size(), earlier);
  EXPECT_EQ(page_->callbacks()[earlier].handler, 3u);
}

}  // namespace
}  // namespace velkora
