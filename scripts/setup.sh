#!/usr/bin/env bash
# Installs the Debian packages dirsmith needs to build, test and run. Idempotent; run as root.
#
#   scripts/setup.sh [image]
#
# image: also the container image builder and the tool that makes its base root
# (scripts/check-image.sh, which the test command runs); the main job does not need them.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-prometheus-client protobuf-compiler
  openssl procps
  clang libclang-rt-14-dev lld
  busybox  # tests run the helper pods' directory commands through the tools of their image
)
for group in "$@"; do
  case "$group" in
    image) packages+=(buildah mmdebstrap gpg) ;;
    *) echo "usage: $0 [image]" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# kubectl drives the cluster simulator in tests and in the demo; the Debian client package is the
# fallback where the machine image does not already carry one.
if ! command -v kubectl >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq kubernetes-client || true
fi
