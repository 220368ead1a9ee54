#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build and the tests need.
# Idempotent: packages already present are left alone, and apt is only asked
# when something is missing. With --i386 it also installs what the 32-bit x86
# build needs (scripts/test.sh --i386): g++-multilib and the i386 packages of
# every library, through Debian's multiarch.
# stress-ng is the CPU hog of scripts/test.sh --stress; Ninja and lld make
# the build faster.
set -euo pipefail

i386=0
if [[ ${1:-} == --i386 ]]; then
  i386=1
fi

packages=(
  build-essential cmake pkg-config ccache clang-format ninja-build lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libicu-dev libsqlite3-dev libjson-c-dev libjsoncpp-dev libboost-dev
  libdb5.3-dev libattr1-dev libsoup2.4-dev libnfsidmap-dev zlib1g-dev
  iproute2 util-linux e2fsprogs btrfs-progs xz-utils
  libcrypt-dev db5.3-util
  samba-common-bin cron sqlite3 python3-jsonschema snmpd snmp jq
  libdbus-1-dev dbus-daemon iputils-ping wpasupplicant hostapd
  stress-ng
  libssl-dev libqrencode-dev libpng-dev oathtool zbar-tools
  mariadb-client-core
  python3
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
  libssl-dev:i386 libqrencode-dev:i386 libpng-dev:i386
  libdbus-1-dev:i386
)
nfsidmap_i386=/usr/local/lib/i386-linux-gnu/libnfsidmap.so

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((i386)); then
  for p in "${packages_i386[@]}"; do
    installed "$p" || missing+=("$p")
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
if ((${#missing[@]} > 0)); then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
