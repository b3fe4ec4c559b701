#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing; prints
# nothing when none is. `setup.sh --missing` only names the missing ones (make demo asks
# first, so that it can say what it is about to do and keep apt's output in its log).
set -euo pipefail

packages=(
  g++ make cmake pkg-config rsync
  r-base-dev r-cran-testthat r-cran-callr r-cran-matrix r-cran-seuratobject
  libopenblas-dev liblapack-dev libboost-context-dev libgtest-dev
  clang
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${1:-}" = "--missing" ]; then
  echo "${missing[*]}"
  exit 0
fi
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
