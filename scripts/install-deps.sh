#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or with --demo only
# those the demo needs, or with --wine those of the Windows build and its tests under
# wine (adding the i386 architecture for wine32) (as root, or through sudo when it
# is there); does nothing when they are all present.
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libasio-dev
          libcli11-dev gnucobol3 clang libclang-rt-14-dev binutils util-linux
          python3 dpkg-dev file groff-base)
if [ "${1:-}" = "--demo" ]; then
  packages=(cmake g++ make libasio-dev libcli11-dev)
fi
if [ "${1:-}" = "--wine" ]; then
  packages=(g++-mingw-w64-i686 wine wine32:i386 googletest binutils)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && SUDO=sudo
  echo "Installing: ${missing[*]}"
  if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
