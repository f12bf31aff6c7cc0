#!/usr/bin/env bash
# Installs what the build, the tests and the interop peers need and the
# machine lacks: Debian packages through apt-get, OpenPGP.js through npm
# under build/interop/. Cheap when everything is there, so `make` runs it
# every time. With the argument "fuzz" it adds clang 16 and its fuzzing
# runtime, which only the fuzzing build needs.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev
          zlib1g-dev libssl-dev openssl python3 gettext sq coreutils)
# The card rig (tests/support/card-rig): a private pcscd with vsmartcard's
# virtual reader driver, in namespaces made by unshare (util-linux) with
# the loopback device raised by ip (iproute2).
packages+=(pcscd libpcsclite1 vsmartcard-vpcd util-linux iproute2)
[ "${1:-}" = fuzz ] && packages+=(clang-16 libclang-rt-16-dev llvm-16)
# Node.js may come from elsewhere than Debian; only a missing command counts.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "install-deps: need root (or sudo) to install ${missing[*]}" >&2; exit 1; }
    SUDO=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# OpenPGP.js, pinned, outside the source files (build/ is not committed).
openpgpjs_version=6.3.3
dir=build/interop
have=$(node -p "require('./$dir/node_modules/openpgp/package.json').version" 2>/dev/null || true)
if [ "$have" != "$openpgpjs_version" ]; then
  echo "install-deps: installing openpgp@$openpgpjs_version under $dir"
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --silent "openpgp@$openpgpjs_version" ||
    echo "install-deps: npm could not install openpgp; the interop tests will skip" >&2
fi
