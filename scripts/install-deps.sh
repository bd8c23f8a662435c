#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only
# those that are missing. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ git python3
  libgtest-dev googletest libbenchmark-dev zlib1g-dev
  clang libclang-rt-14-dev
  mingw-w64 wine wine64 fonts-wine python3-pefile xvfb
  osslsigncode openssl softhsm2 libengine-pkcs11-openssl
  qemu-user gcc-multilib g++-multilib
  gzip file
)
if [[ "${1:-}" == "--minimal" ]]; then
  packages=(build-essential cmake ninja-build g++ libgtest-dev libbenchmark-dev)
else
  # The 32-bit Wine loader, which runs the shipped PE32 build under qemu-i386.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture for wine32"
    dpkg --add-architecture i386
  fi
  packages+=(wine32:i386)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
