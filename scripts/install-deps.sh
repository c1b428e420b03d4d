#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or with --demo only
# those the demo needs, with --netlab those of the network lab (scripts/netlab.sh),
# or with --wine those of the Windows build and its tests under
# wine (adding the i386 architecture for wine32); does nothing when they are all
# present. Installing takes root: a user who is not root is told what is missing and
# to run the command as root or with sudo, and the script stops there.
# The full list holds what a minimal Debian root (debootstrap --variant=minbase)
# lacks: netbase gives the services database with "telnet", which the tests read.
set -euo pipefail
packages=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libasio-dev libcli11-dev gnucobol3 clang clang-format libclang-rt-14-dev binutils util-linux
          python3 dpkg-dev file groff-base netbase)
if [ "${1:-}" = "--demo" ]; then
  packages=(cmake g++ make libasio-dev libcli11-dev)
fi
if [ "${1:-}" = "--netlab" ]; then
  packages=(iproute2 nftables vde-switch vde-wirefilter util-linux procps)
fi
if [ "${1:-}" = "--wine" ]; then
  packages=(g++-mingw-w64-i686 wine wine32:i386 googletest binutils)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Installing them takes root: run the command again as root or with sudo" \
         "(or install them first: sudo $0${1:+ $1})." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
