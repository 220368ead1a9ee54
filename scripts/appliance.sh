#!/usr/bin/env bash
# Runs the system in the appliance sandbox: an overlay of this machine's root
# whose upper layer persists under .appliance/upper, so the files the system
# writes can be looked at afterwards. Seeds a minimal appliance tree the
# first time. Without arguments it opens a shell inside; otherwise it runs
# the given command there, starting in the checkout. The built programs are
# on PATH inside. KORR_BUILD_JOBS is the number of parallel build jobs
# (default: the number of cores), fewer on a machine others share.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

jobs=${KORR_BUILD_JOBS:-$(nproc)}
if [[ ! $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: KORR_BUILD_JOBS must be a number of jobs above 0, not '$jobs'" >&2
  exit 2
fi

scripts/install-deps.sh

# A new build folder is made with Ninja, whose pass over an up-to-date tree
# takes a moment (and which configures again by itself when a CMakeLists.txt
# changed); an existing folder keeps its generator.
if [[ ! -e build/CMakeCache.txt ]]; then
  generator=()
  if command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORR_TESTS=OFF \
    >/dev/null
fi
# The build's output goes to build/last-build.log; meanwhile one line shows
# how far it is (on a terminal, updated in place), and a failed build shows
# the end of the log.
build_log=build/last-build.log
progress() {
  local line shown=false
  while IFS= read -r line; do
    # Steps from 1 on: a build with nothing to do shows nothing.
    [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\] ]] || continue
    if [[ -t 2 ]]; then
      printf '\rbuilding: %s of %s steps ' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >&2
    elif ! $shown; then
      echo "building (the log goes to $build_log)..." >&2
    fi
    shown=true
  done
  if $shown && [[ -t 2 ]]; then
    printf '\r\033[K' >&2
  fi
}
if ! cmake --build build -j"$jobs" 2>&1 | tee "$build_log" | progress; then
  echo "$0: the build failed; the end of $build_log:" >&2
  tail -n 40 "$build_log" >&2
  exit 1
fi

if (($# == 0)); then
  set -- /bin/bash
fi
# Inside, the unit is set up (scripts/appliance-unit.sh: the data volume, the
# shares, the stand-in tools on their paths) and the command starts in the
# checkout, so relative paths work as here.
exec build/bin/korr-sandbox --persist .appliance --bind "$top" --seed scripts/appliance-seed -- \
  /usr/bin/env PATH="$top/build/bin:$PATH" \
  /bin/sh -c '"$0"/scripts/appliance-unit.sh "$0" && cd "$0" && exec "$@"' "$top" "$@"
