#!/usr/bin/env bash
# Installs everything the tests need on a fresh Debian machine with Python
# 3.11, then runs every suite: the C++ tests (plain, then under AddressSanitizer
# + UndefinedBehaviorSanitizer), the concurrency tests under ThreadSanitizer,
# and the Python tests through the installed package and real JAX.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

step "system packages"
missing=()
for pkg in libgtest-dev g++ xz-utils; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

step "python packages"
python3 -m pip install -q --disable-pip-version-check \
  "cmake>=3.26" ninja "scikit-build-core>=0.10" "nanobind>=2.4" "tbb-devel==2023.2.0" \
  "tbb>=2023.2.0" numpy "jax>=0.4.35" "jaxlib>=0.4.35" "pytest>=7" hypothesis scipy matplotlib

cxx_suite() {  # name, extra cmake args...
  local dir="build/$1"; shift
  mkdir -p build
  cmake -S . -B "$dir" -G Ninja -DCORVEL_BUILD_TESTS=ON -DCORVEL_BUILD_PYTHON=OFF \
    -DCORVEL_BUILD_SHARED_CORE=ON "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

step "C++ tests"
cxx_suite cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

step "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cxx_suite cpp-asan -DCMAKE_BUILD_TYPE=Debug -DCORVEL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/cpp-asan --output-on-failure -j "$jobs"

step "concurrency tests under ThreadSanitizer"
bash scripts/build-tsan-tbb.sh build/tbb-tsan
cxx_suite cpp-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_SANITIZE=thread \
  -DTBB_DIR="$root/build/tbb-tsan/lib/cmake/TBB"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/cpp-tsan --output-on-failure -j "$jobs" -L concurrency

step "Python package and tests"
python3 -m pip install -q --disable-pip-version-check ".[test]"
CORVEL_TEST_MODEL_DIR="$root/build/cpp/test_models" python3 -m pytest -q tests/python
