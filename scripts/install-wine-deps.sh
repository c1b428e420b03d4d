#!/usr/bin/env bash
# Installs what the Windows build and its tests under wine need (as root, or through
# sudo when it is there): mingw-w64 for i686, wine with its 32-bit loader (the i386
# architecture is added for it), and GoogleTest's sources. Does nothing when they are
# all present.
set -euo pipefail
packages=(g++-mingw-w64-i686 wine wine32:i386 googletest binutils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null && SUDO=sudo
  echo "Installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
