#!/usr/bin/env bash
# Installs the Debian packages and npm modules the build needs. Checks with dpkg
# first so that a machine that already has everything pays no apt-get round trip.
#
#   install-deps.sh            what building and testing need
#   install-deps.sh --bench    only what the benchmarks need besides (the load
#                              generator and the reference web server)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "--bench" ]]; then
  bench_packages=(wrk nginx-light)
  missing=()
  for p in "${bench_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  ((${#missing[@]})) || exit 0
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  # The benchmark runs nginx itself, on a loopback port: keep the package from
  # starting its system service on port 80.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
    $sudo chmod +x $policy
    trap '$sudo rm -f $policy' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  exit 0
fi

packages=(
  cmake ninja-build g++ lld make pkg-config
  libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libudev-dev libftdi1-dev libusb-1.0-0-dev zlib1g-dev
  pybind11-dev python3-dev python3-yaml python3-numpy python3-pytest
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node and npm install the web assets and run the page and document checks. A
# machine may carry them from elsewhere: Debian's packages only when absent.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Swagger UI and the OpenAPI validator are pinned by package-lock.json; npm ci
# only when the tree is absent or older than the lock file.
if [[ -f package-lock.json ]]; then
  if [[ ! -d node_modules/swagger-ui-dist || ! -d node_modules/@apidevtools/swagger-parser ||
        package-lock.json -nt node_modules/.package-lock.json ]]; then
    command -v npm >/dev/null || { echo "install-deps: npm is missing" >&2; exit 1; }
    npm ci --no-audit --no-fund --silent
  fi
fi
