#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs; touches apt only when one is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    libboost1.81-dev libssl-dev zlib1g-dev nlohmann-json3-dev libfmt-dev libturbojpeg0-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    python3 openssl
)
if [[ "${HALYARD_FUZZ_DEPS:-0}" == 1 ]]; then
    packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "setup-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
