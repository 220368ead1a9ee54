#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test program (each one inside
# the appliance sandbox). Needs root.
#
#   scripts/test.sh           the x86-64 build (build-test/)
#   scripts/test.sh --i386    the 32-bit x86 build, the appliance's own
#                             architecture (build-test-i386/), with Debian's
#                             multiarch i386 packages and g++-multilib
set -euo pipefail
cd "$(dirname "$0")/.."

arch_options=()
build=${KORR_TEST_BUILD_DIR:-build-test}
case "${1:-}" in
  "") scripts/install-deps.sh ;;
  --i386)
    scripts/install-deps.sh --i386
    arch_options=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake")
    build=${KORR_TEST_BUILD_DIR:-build-test-i386}
    ;;
  *)
    echo "usage: $0 [--i386]" >&2
    exit 2
    ;;
esac

jobs=$(nproc)
cmake -S . -B "$build" -DKORR_SANITIZE=ON -DKORR_TESTS=ON -DCMAKE_BUILD_TYPE=Debug "${arch_options[@]}"
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$jobs"
