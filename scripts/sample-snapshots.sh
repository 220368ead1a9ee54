#!/usr/bin/env bash
# Share snapshots on a Btrfs volume in the appliance sandbox: /volume2 becomes
# a fresh Btrfs image on a loop device (with its volume table row), the
# sample's own share "snapdocs" a subvolume there readable by the user
# "alice" with snapshot browsing on; then korrsharesnap takes and lists a
# snapshot and snapbrowse answers the file manager's "list" as alice. At the
# end the share goes again: the unit's own shares and /volume1 are left as
# they are, so the other samples run before or after it on the same
# .appliance/. Run it inside the sandbox:
#
#   scripts/appliance.sh scripts/sample-snapshots.sh
#
# The volume image is /var/tmp/sample-volume2.img.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KORR_BUILD_DIR:-$top/build} # the build folder of scripts/appliance.sh
bin=$build/bin
standins=$build/standins
image=/var/tmp/sample-volume2.img
volume=/volume2
share=snapdocs

# This mounts over /volume2: never outside the sandbox, whose init is PID 1.
if [[ "$(cat /proc/1/comm)" != korr-sandbox ]]; then
  echo "$0: run this inside the appliance sandbox: scripts/appliance.sh $0" >&2
  exit 2
fi
for program in "$bin/korrsharesnap" "$bin/snapbrowse" "$standins/korrshare"; do
  [[ -x $program ]] || { echo "$0: $program is missing; build first" >&2; exit 2; }
done

show() { printf '\n$ %s\n' "$*"; "$@"; }

mountpoint -q "$volume" && umount "$volume"
mkdir -p "$volume" /var/tmp /run/korrstorage /usr/korr/etc
truncate -s 128M "$image"
mkfs.btrfs -q -f "$image" >/dev/null
mount -t btrfs -o loop "$image" "$volume"
grep -qs " $volume " /run/korrstorage/volumetab ||
  echo "/dev/md2 $volume normal none loc-internal cnr-internal" >>/run/korrstorage/volumetab
# The reader alice, only for the sample's run: a bare account line that the
# unit's other samples (a configuration backup exports every account) must
# not find later.
alice='alice:x:1026:100::/nonexistent:/bin/sh'
added_alice=false
if ! grep -q '^alice:' /etc/passwd; then
  echo "$alice" >>/etc/passwd
  added_alice=true
fi

# A fresh volume: forget the share and its snapshots of an earlier run (only
# the sample's own).
forget() {
  "$standins/korrshare" --remove "$share"
  rm -f "/usr/korr/etc/share_snapshot/snapshots/$share.conf"
}
forget
# The share (and alice, when the sample added her) go again however the
# sample ends.
cleanup() {
  forget
  umount "$volume"
  if $added_alice; then
    grep -vxF "$alice" /etc/passwd >/etc/passwd.sample || true
    cat /etc/passwd.sample >/etc/passwd && rm -f /etc/passwd.sample
  fi
}
trap cleanup EXIT
"$standins/korrshare" --add "$share" "$volume/$share" alice
"$standins/korrshare" --browsing "$share" on
echo "first draft" >"$volume/$share/report.txt"

show "$bin/korrsharesnap" create "$share" desc=first
show "$bin/korrsharesnap" list "$share"
show env REMOTE_USER=alice \
  QUERY_STRING="method=list&path=/$share&real_path=$volume/$share&_sid=demo" "$bin/snapbrowse"

