#!/bin/sh
# Installs the Debian packages the build, the tests and the simulator need
# (clang and its libFuzzer runtime for make fuzz).
# Idempotent and quiet when everything is present; uses sudo when not root.
set -e
PKGS="cmake ninja-build g++ make pkg-config util-linux
libgtest-dev libgmock-dev libbenchmark-dev
libsqlite3-dev sqlite3 libjpeg62-turbo-dev libasound2-dev
libfreetype-dev fonts-wqy-zenhei libpng-dev libcpp-httplib-dev
clang libclang-rt-14-dev"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
