#!/usr/bin/env bash
# Fails when the project's sources use a C library header in a way that
# builds with only some of the header packages a Debian 12 machine may have.
# The image's libc6-dev (2.36-9+deb12u14) and its security update differ in
# two headers the project could include:
#   <sys/pidfd.h>  the image's copy declares its functions without C linkage,
#                  so a C++ caller does not link: issue the system call.
#   <sys/mount.h>  the image's copy includes <fcntl.h> and defines OPEN_TREE_*
#                  itself: a file that uses open flags includes <fcntl.h> on
#                  its own, and no file includes it beside <linux/mount.h> or
#                  <linux/fs.h>, whose definitions clash with the image's.
# A machine with either package gives the same answer. Both include forms
# count: the compiler finds "sys/pidfd.h" in the system folders too.
#
#   check-system-headers.sh            checks the checkout's sources
#   check-system-headers.sh FILE...    checks the files given
set -euo pipefail
files=()
for file in "$@"; do
  files+=("$(realpath -- "$file")")
done
cd "$(dirname "$0")/.."

sources=('*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
include() { printf '^[[:space:]]*#[[:space:]]*include[[:space:]]*(<%s>|"%s")' "$1" "$1"; }
# Files to check that match a pattern: those given, else the checkout's
# (tracked or new, not ignored).
matching() {
  if ((${#files[@]})); then
    grep -lE "$@" -- "${files[@]}" || true
  else
    git grep -lE --untracked "$@" -- "${sources[@]}" || true
  fi
}

status=0
fail() {
  echo "check-system-headers: $1" >&2
  status=1
}

for file in $(matching "$(include 'sys/pidfd\.h')"); do
  fail "$file includes <sys/pidfd.h>: issue syscall(SYS_pidfd_open, ...) instead"
done
for file in $(matching "$(include 'sys/mount\.h')"); do
  if grep -qE '\bO_[A-Z]+|\bopenat?\(|\bAT_[A-Z_]+' "$file" &&
    ! grep -qE "$(include 'fcntl\.h')" "$file"; then
    fail "$file uses open flags beside <sys/mount.h> but does not include <fcntl.h>"
  fi
  if grep -qE "$(include 'linux/(mount|fs)\.h')" "$file"; then
    fail "$file includes <sys/mount.h> beside <linux/mount.h> or <linux/fs.h>"
  fi
done
exit "$status"
