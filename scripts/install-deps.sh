#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; with --demo only those
# the demo needs; with --wine those of the Windows build and its tests under wine
# (adding the i386 architecture for wine32); with --netlab those of the network lab
# (scripts/netlab.sh); with --all every set, everything scripts/test-all.sh needs.
# Does nothing when they are all present. Installing takes root: a user who is not
# root is told every package that is missing and how to install them as root, and
# the script stops there.
# The full list holds what a minimal Debian root (debootstrap --variant=minbase)
# lacks: netbase gives the services database with "telnet", which the tests read;
# python3-venv, python3-setuptools and python3-pip let the tests install the Python
# package with pip into a virtual environment, offline; chromium loads the log's
# page headless in its test; man-db gives man, which opens the man pages.
set -euo pipefail
build=(cmake g++ make ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
       libasio-dev libcli11-dev gnucobol3 clang clang-format libclang-rt-14-dev binutils util-linux
       python3 python3-venv python3-setuptools python3-pip dpkg-dev file groff-base man-db netbase
       chromium)
wine=(g++-mingw-w64-i686 wine wine32:i386 googletest binutils)
netlab=(iproute2 nftables vde-switch vde-wirefilter util-linux procps jq)
case "${1:-}" in
  "") packages=("${build[@]}") ;;
  --demo) packages=(cmake g++ make libasio-dev libcli11-dev) ;;
  --wine) packages=("${wine[@]}") ;;
  --netlab) packages=("${netlab[@]}") ;;
  --all) packages=("${build[@]}" "${wine[@]}" "${netlab[@]}") ;;
  *) echo "usage: $0 [--demo | --wine | --netlab | --all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")${1:+ $1}"
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Installing them takes root. As root (su -, or sudo where it is installed), run" >&2
    echo "  $self" >&2
    arch=""
    [[ " ${missing[*]}" == *:i386* ]] && arch="dpkg --add-architecture i386 && "
    echo "or install them yourself:" >&2
    echo "  ${arch}apt-get update && apt-get install ${missing[*]}" >&2
    echo "then run the command again." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
