#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test program (each one inside
# the appliance sandbox). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=${KORR_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
cmake -S . -B "$build" -DKORR_SANITIZE=ON -DKORR_TESTS=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$jobs"
