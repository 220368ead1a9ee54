#!/usr/bin/env bash
# Runs the system in the appliance sandbox: an overlay of this machine's root
# whose upper layer persists under .appliance/upper, so the files the system
# writes can be looked at afterwards. Seeds a minimal appliance tree the
# first time. Without arguments it opens a shell inside; otherwise it runs
# the given command there, starting in the checkout. The built programs are
# on PATH inside.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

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
if ! cmake --build build -j"$(nproc)" >build/last-build.log 2>&1; then
  cat build/last-build.log >&2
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
