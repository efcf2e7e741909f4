#!/bin/sh
# Installs the Debian packages the build, the tests and the simulator need
# (clang and its libFuzzer runtime for make fuzz), and the browser test's npm
# package (tests/browser, from its lock file).
# Idempotent and quiet when everything is present; uses sudo when not root.
set -e
PKGS="cmake ninja-build g++ make pkg-config util-linux
libgtest-dev libgmock-dev libbenchmark-dev
libsqlite3-dev sqlite3 libjpeg62-turbo-dev libasound2-dev
libfreetype-dev fonts-wqy-zenhei libpng-dev libcpp-httplib-dev nlohmann-json3-dev
clang libclang-rt-14-dev
nodejs chromium chromium-driver"

# `install-deps.sh armhf`: also the cross build for the handset's 32-bit ARM
# (make build-armhf, make test-armhf): the cross compiler, the armhf
# libraries from the multiarch archive and qemu-user to run what it builds.
ARMHF=""
if [ "${1:-}" = "armhf" ]; then
  ARMHF=1
  PKGS="$PKGS g++-arm-linux-gnueabihf qemu-user
libsqlite3-dev:armhf libjpeg62-turbo-dev:armhf libgtest-dev:armhf libstdc++6:armhf"
fi

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# npm comes with some builds of nodejs and is a package of its own in Debian's.
command -v npm >/dev/null 2>&1 || missing="$missing npm"

if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  if [ -n "$ARMHF" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# The browser test's driver, at the version pinned in its lock file (it
# drives the system's chromium; it downloads no browser).
browser_dir="$(dirname "$0")/../tests/browser"
if [ ! -f "$browser_dir/node_modules/.package-lock.json" ] ||
   [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]; then
  echo "installing: playwright-core (npm ci in tests/browser)"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
