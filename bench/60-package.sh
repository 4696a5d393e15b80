#!/usr/bin/env bash
# The Debian package: its size and installed size, and, on a disposable machine (root with CI
# set; the package is installed and purged again), the cold start of the installed shell from
# /usr/bin/mirelo to its revealed home page, median of 5.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MIRELO_BUILD:-build-release}

deb=$(bash scripts/package "$build" | tail -n 1)
echo "package $(basename "$deb"): $(( $(stat -c %s "$deb") / 1024 )) KiB," \
     "installed $(dpkg-deb -f "$deb" Installed-Size) KiB"

if [ -z "${CI:-}" ] || [ "$(id -u)" != 0 ]; then
  echo "installed start-up: only as root with CI set (it installs the package)"
  exit 0
fi
if dpkg-query -W -f='${db:Status-Status}' mirelo 2>/dev/null | grep -q '^installed'; then
  echo "installed start-up: mirelo is installed already; left alone"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "$(realpath "$deb")" >/dev/null
trap 'apt-get -o DPkg::Lock::Timeout=300 purge -y -qq mirelo >/dev/null' EXIT
echo "installed start-up (/usr/bin/mirelo):"
MIRELO_SHELL_BINARY=/usr/bin/mirelo MIRELO_BUILD_DIR="$(cd "$build" && pwd)" node bench/lib/shell-start.mjs
