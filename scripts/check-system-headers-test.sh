#!/usr/bin/env bash
# The test of check-system-headers.sh: each form of each include it must
# catch, in a file of its own, fails the check; a file without them passes.
set -euo pipefail
check="$(dirname "$(realpath "$0")")/check-system-headers.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

failed=0
printf '#include <fcntl.h>\n#include <sys/mount.h>\nint f = O_RDONLY;\n' >"$dir/clean.cpp"
if ! "$check" "$dir/clean.cpp"; then
  echo "FAIL: a clean file fails the check" >&2
  failed=1
fi
faulty=(
  '#include <sys/pidfd.h>'
  '#include "sys/pidfd.h"'
  '  #  include   "sys/pidfd.h"'
  $'#include "sys/mount.h"\nint f = O_RDONLY;'
  $'#include <sys/mount.h>\n#include "linux/mount.h"'
  $'#include "sys/mount.h"\n#include <linux/fs.h>'
)
for text in "${faulty[@]}"; do
  printf '%s\n' "$text" >"$dir/faulty.cpp"
  if "$check" "$dir/faulty.cpp" 2>/dev/null; then
    echo "FAIL: the check passes a file with: $text" >&2
    failed=1
  fi
done
exit "$failed"
