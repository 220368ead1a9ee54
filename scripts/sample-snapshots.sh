#!/usr/bin/env bash
# Share snapshots on a Btrfs volume in the appliance sandbox: /volume1 becomes
# a fresh Btrfs image on a loop device (with its volume table row), the share
# "docs" a subvolume readable by the user "alice" with snapshot browsing on;
# then korrsharesnap takes and lists a snapshot and snapbrowse answers the
# file manager's "list" as alice. Run it inside the sandbox:
#
#   scripts/appliance.sh scripts/sample-snapshots.sh
#
# The snapshot bookkeeping stays under /usr/korr/etc/share_snapshot/ of
# .appliance/upper/; the volume image is /var/tmp/sample-volume1.img.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KORR_BUILD_DIR:-$top/build} # the build folder of scripts/appliance.sh
bin=$build/bin
standins=$build/standins
image=/var/tmp/sample-volume1.img

# This mounts over /volume1: never outside the sandbox, whose init is PID 1.
if [[ "$(cat /proc/1/comm)" != korr-sandbox ]]; then
  echo "$0: run this inside the appliance sandbox: scripts/appliance.sh $0" >&2
  exit 2
fi
for program in "$bin/korrsharesnap" "$bin/snapbrowse" "$standins/korrshare"; do
  [[ -x $program ]] || { echo "$0: $program is missing; build first" >&2; exit 2; }
done

show() { printf '\n$ %s\n' "$*"; "$@"; }

mountpoint -q /volume1 && umount /volume1
mkdir -p /volume1 /var/tmp /run/korrstorage /usr/korr/etc
truncate -s 128M "$image"
mkfs.btrfs -q -f "$image" >/dev/null
mount -t btrfs -o loop "$image" /volume1
echo "/dev/md1 /volume1 normal none loc-internal cnr-internal" >/run/korrstorage/volumetab
grep -q '^alice:' /etc/passwd || echo 'alice:x:1026:100::/nonexistent:/bin/sh' >>/etc/passwd
# A fresh volume: forget the snapshots and the share of an earlier run.
rm -rf /usr/korr/etc/share_snapshot
rm -f /usr/korr/etc/korrshare.db

"$standins/korrshare" --add docs /volume1/docs alice
"$standins/korrshare" --browsing docs on
echo "first draft" >/volume1/docs/report.txt

show "$bin/korrsharesnap" create docs desc=first
show "$bin/korrsharesnap" list docs
show env REMOTE_USER=alice QUERY_STRING='method=list&path=/docs&real_path=/volume1/docs&_sid=demo' \
  "$bin/snapbrowse"
