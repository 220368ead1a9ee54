#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build and the tests need.
# Idempotent: packages already present are left alone, and apt is only asked
# when something is missing. With --i386 it also installs what the 32-bit x86
# build needs (scripts/test.sh --i386): g++-multilib and the i386 packages of
# every library, through Debian's multiarch, at the version of the C library
# this machine already has (so the 64-bit build keeps the headers it had).
# stress-ng is the CPU hog of scripts/test.sh --stress; Ninja and lld make
# the build faster; clang 16 and its sanitizer and fuzzer runtimes compile the
# x86-64 suite (scripts/test.sh) and the fuzzers.
set -euo pipefail

i386=0
for arg in "$@"; do
  case "$arg" in
    --i386) i386=1 ;;
    *)
      echo "usage: $0 [--i386]" >&2
      exit 2
      ;;
  esac
done

packages=(
  build-essential cmake pkg-config ccache clang-format ninja-build lld
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libicu-dev libsqlite3-dev libjson-c-dev libjsoncpp-dev libboost-dev
  libdb5.3-dev libattr1-dev libsoup2.4-dev libnfsidmap-dev zlib1g-dev libarchive-dev
  iproute2 util-linux e2fsprogs btrfs-progs xz-utils
  libcrypt-dev db5.3-util
  samba-common-bin cron sqlite3 python3-jsonschema snmpd snmp jq
  libdbus-1-dev dbus-daemon iputils-ping wpasupplicant hostapd
  stress-ng
  libssl-dev libqrencode-dev libpng-dev oathtool zbar-tools
  mariadb-client-core
  python3
  php-cli
  tzdata
)
# The i386 side. libdb5.3-dev cannot sit beside its amd64 package: the build
# links the i386 runtime library (libdb-5.3.so) and uses the shared headers.
# libnfsidmap1 cannot either (not even the runtime): its library is unpacked
# below.
packages_i386=(
  g++-multilib
  libgtest-dev:i386 libgmock-dev:i386
  libicu-dev:i386 libsqlite3-dev:i386 libjson-c-dev:i386 libjsoncpp-dev:i386 libboost-dev:i386
  libdb5.3:i386 libattr1-dev:i386 libsoup2.4-dev:i386 zlib1g-dev:i386 libcrypt-dev:i386
  libssl-dev:i386 libqrencode-dev:i386 libpng-dev:i386 libarchive-dev:i386
  libdbus-1-dev:i386
)
nfsidmap_i386=/usr/local/lib/i386-linux-gnu/libnfsidmap.so

# What is installed, in one query: "NAME" for packages of this machine's
# architecture (or of none), "NAME:ARCH" for every one.
native=$(dpkg --print-architecture)
declare -A have=()
while IFS='|' read -r state name arch; do
  [[ $state == ii* ]] || continue
  have[$name:$arch]=1
  if [[ $arch == "$native" || $arch == all ]]; then
    have[$name]=1
  fi
done < <(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Architecture}\n' 2>/dev/null)

missing=()
for p in "${packages[@]}"; do
  [[ -n ${have[$p]:-} ]] || missing+=("$p")
done
if ((i386)); then
  for p in "${packages_i386[@]}"; do
    [[ -n ${have[$p]:-} ]] || missing+=("$p")
  done
fi

if ((${#missing[@]} == 0)) && { ((!i386)) || [[ -e $nfsidmap_i386 ]]; }; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]:-libnfsidmap1:i386}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ((i386)) && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
# The i386 C library must be of the same version as the installed 64-bit
# one; left to itself apt would upgrade both to its newest. Each package of
# the C library that the i386 side brings in is asked for at the installed
# version, where the archive still has it.
pins=()
if ((i386)) && ((${#missing[@]} > 0)); then
  libc_version=$(dpkg-query -W -f='${Version}' libc6-dev 2>/dev/null || true)
  if [[ -n $libc_version ]]; then
    for p in libc6:i386 libc6-dev:i386 libc6-i386 libc6-dev-i386 libc6-x32 libc6-dev-x32; do
      if apt-cache show "$p=$libc_version" >/dev/null 2>&1; then
        pins+=("$p=$libc_version")
      fi
    done
  fi
fi
if ((${#missing[@]} > 0)); then
  apt-get install -y -qq --no-install-recommends "${missing[@]}" "${pins[@]}"
fi

if ((i386)) && [[ ! -e $nfsidmap_i386 ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq libnfsidmap1:i386 && dpkg-deb -x libnfsidmap1_*_i386.deb root)
  mkdir -p "$(dirname "$nfsidmap_i386")"
  cp -a "$work"/root/usr/lib/i386-linux-gnu/libnfsidmap.so.1* "$(dirname "$nfsidmap_i386")/"
  ln -sfn libnfsidmap.so.1 "$nfsidmap_i386"
  ldconfig
fi
