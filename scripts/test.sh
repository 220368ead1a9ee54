#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test program (each one inside
# the appliance sandbox). Needs root.
#
#   scripts/test.sh           the x86-64 build (build-test/)
#   scripts/test.sh --i386    the 32-bit x86 build, the appliance's own
#                             architecture (build-test-i386/), with Debian's
#                             multiarch i386 packages and g++-multilib
#   scripts/test.sh --stress [--i386]
#                             the same, with the suite pinned to two cores
#                             (taskset -c 0,1) beside a CPU hog (stress-ng),
#                             to see that no test depends on timing
#   scripts/test.sh --build-only [--i386]
#                             builds the suite as for a run, sanitized, and
#                             runs nothing: for running it on another
#                             machine or kernel (a virtual machine that
#                             executes 32-bit programs, say)
#
# The suite runs with the soft open-file limit of a stock login session or
# service, 1,024, whatever the calling shell had: what passes here passes
# there.
#
# On a kernel that cannot execute 32-bit programs (no IA32 emulation), the
# i386 suite is still built in full, so compile and link errors fail, but it
# is not run; it is then built without the sanitizers and without debug
# information, which only a run would use. KORR_TEST_BUILD_DIR chooses the
# build folder, KORR_TEST_JOBS the number of parallel jobs (default: the
# number of cores), KORR_STRESS_CPUS the cores of --stress (default: 0,1).
# A new build folder is made with Ninja where it is installed; an existing
# one keeps its generator.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--stress | --build-only] [--i386]" >&2
  exit 2
}

i386=0
stress=0
build_only=0
for arg in "$@"; do
  case "$arg" in
    --i386) i386=1 ;;
    --stress) stress=1 ;;
    --build-only) build_only=1 ;;
    *) usage ;;
  esac
done
((!stress || !build_only)) || usage

deps_options=()
arch_options=()
build=${KORR_TEST_BUILD_DIR:-build-test}
if ((i386)); then
  deps_options+=(--i386)
  arch_options=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake")
  build=${KORR_TEST_BUILD_DIR:-build-test-i386}
fi
scripts/install-deps.sh "${deps_options[@]}"

# Whether this kernel runs 32-bit x86 programs at all: a tiny static one,
# built with the same compiler, must run and answer.
run_suite=1
if ((i386 && !build_only)); then
  probe_dir=$(mktemp -d)
  printf '#include <unistd.h>\nint main(void) { return write(1, "ok", 2) == 2 ? 0 : 1; }\n' \
    >"$probe_dir/probe.c"
  cc -m32 -static -o "$probe_dir/probe" "$probe_dir/probe.c"
  answer=$("$probe_dir/probe" 2>/dev/null || true)
  rm -rf "$probe_dir"
  [[ $answer == ok ]] || run_suite=0
fi

# A suite that runs is built as the README says, under AddressSanitizer and
# UndefinedBehaviorSanitizer, with the line tables their reports need (-g1:
# file and line of every frame, less to compile and link than full debug
# information), and lightly optimised (-O1: the checks stay, the
# sanitized programs run and load in a good deal less time, and fewer
# check records are left for every start to load). The test files
# themselves are not optimised: at -O1 they would double their share of
# the compile time (Google Test's templates), and their own code is little
# of the suite's run time. A suite that is only built needs none of that.
if ((run_suite)); then
  build_options=(-DKORR_SANITIZE=ON "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
    -DKORR_TEST_COMPILE_OPTIONS=-O0)
else
  build_options=(-DKORR_SANITIZE=OFF -DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_CXX_FLAGS_DEBUG=-g0
    -DKORR_TEST_COMPILE_OPTIONS=)
fi
# The x86-64 suite is compiled by clang: GCC's AddressSanitizer pads and
# registers every one of UndefinedBehaviorSanitizer's check records as a
# global of its own, which makes a sanitized web-API module's writable data
# eight times as large and each of its loads nearly twice as long; clang
# leaves those records alone, with the same checks. The i386 suite stays
# with GCC, so that every file is built by both compilers.
if ((i386)); then
  compilers=(gcc g++)
else
  compilers=(clang-16 clang++-16)
fi
build_options+=(-DCMAKE_C_COMPILER="${compilers[0]}" -DCMAKE_CXX_COMPILER="${compilers[1]}")

# A folder configured before by the other compiler is configured afresh with
# its generator: told of a new compiler, CMake would otherwise drop every
# other setting of the folder for that run.
generator=()
fresh=()
cache=$build/CMakeCache.txt
if [[ -e $cache ]]; then
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  if [[ $(readlink -f "$cached") != $(readlink -f "$(command -v "${compilers[1]}")") ]]; then
    fresh=(--fresh)
    generator=(-G "$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")")
  fi
elif command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

# Files compile in batches, one translation unit each (cmake/KorrUnity.cmake).
# A test batch costs most of its time in Google Test's templates, once per
# batch: with few cores, larger batches (32 test files on two) save that
# time; with many, batches of 8 keep every core busy to the end. Each size
# divides the next, so every batch lies within one of 32.
jobs=${KORR_TEST_JOBS:-$(nproc)}
if ((jobs <= 2)); then
  test_batch=32
elif ((jobs <= 4)); then
  test_batch=16
else
  test_batch=8
fi
build_options+=(-DKORR_UNITY_BUILD=ON -DKORR_TEST_UNITY_BATCH="$test_batch")
cmake "${fresh[@]}" -S . -B "$build" "${generator[@]}" -DKORR_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  "${build_options[@]}" "${arch_options[@]}"
cmake --build "$build" -j"$jobs"

if ((build_only)); then
  echo "suite built in $build; not run (--build-only)"
  exit 0
fi
if ((!run_suite)); then
  echo "i386 suite built; not run: this kernel cannot execute 32-bit programs"
  exit 0
fi

# A stock machine's soft limit on open files (the hard one, where lower).
hard_files=$(ulimit -Hn)
if [[ $hard_files == unlimited ]] || ((hard_files >= 1024)); then
  ulimit -Sn 1024
else
  ulimit -Sn "$hard_files"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if ((!stress)); then
  ctest --test-dir "$build" --output-on-failure -j"$jobs"
  exit 0
fi

# Under load: two cores for the suite, and a hog of four CPU workers on the
# same two cores, stopped when the suite ends however it ends.
cpus=${KORR_STRESS_CPUS:-0,1}
taskset -c "$cpus" stress-ng --cpu 4 --quiet &
hog=$!
trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT
taskset -c "$cpus" ctest --test-dir "$build" --output-on-failure -j2
