#!/usr/bin/env bash
# Installs everything the build, the application and the tests need (Debian 12, as root).
# Idempotent: packages already present are left alone and apt-get update runs once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  nlohmann-json3-dev libbrotli-dev brotli libsodium-dev libcurl4-openssl-dev libarchive-dev libfmt-dev
  libayatana-appindicator3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  libpcre2-dev libicu-dev libpng-dev libjpeg-dev zlib1g-dev
  xvfb xauth imagemagick x11-utils xdotool openbox sqlite3 minisign openssl procps dbus-daemon
  # The tests' loopback https servers.
  libssl-dev
  # The updater checks its https peers against the system's certificate authorities.
  ca-certificates
)
# The machine may already carry a newer node than Debian's; any node >= 18 serves the demo server.
command -v node >/dev/null 2>&1 || packages+=(nodejs)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
