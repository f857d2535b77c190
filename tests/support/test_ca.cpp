#include "tests/support/test_ca.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto done = run_to_end(argv, {}, 30s);
  if (describe_status(done.status) != "exit 0")
    throw std::runtime_error("openssl " + args.front() + " failed (" + describe_status(done.status) +
                             "): " + done.err);
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TestCa make(const fs::path& dir) {
  const TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  const fs::path ca_key = dir / "ca-key.pem";
  const fs::path extensions = dir / "server.ext";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
           "/CN=Velkora test CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key.string(), "-out", ca.ca_cert.string()});
  std::ofstream(extensions) << "basicConstraints=critical,CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=serverAuth\n"
                               "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const fs::path request = dir / "server.csr";
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
           "/CN=127.0.0.1", "-keyout", ca.server_key.string(), "-out", request.string()});
  openssl({"x509", "-req", "-in", request.string(), "-CA", ca.ca_cert.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-days", "2", "-extfile", extensions.string(), "-out",
           ca.server_cert.string()});
  return ca;
}

void trust(const TestCa& ca) {
  if (const int threads = thread_count(); threads != 1)
    throw std::runtime_error("the test CA must be trusted before any thread starts (" +
                             std::to_string(threads) + " threads)");
  const auto failed = [](const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno) + " (trusting the test CA needs root)");
  };
  if (::unshare(CLONE_NEWNS) != 0) throw failed("cannot enter a mount namespace of its own");
  // Nothing mounted here may reach the rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw failed("cannot make / private");
  if (::mount(ca.ca_cert.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0)
    throw failed(std::string("cannot mount the test CA over ") + kSystemBundle);
}

}  // namespace

const TestCa& trusted_test_ca() {
  // Kept to the end of the process: the mount refers to the CA file.
  static const auto dir = std::make_unique<TempDir>();
  static const TestCa ca = [] {
    TestCa made = make(dir->path());
    trust(made);
    return made;
  }();
  return ca;
}

}  // namespace velkora::testing
