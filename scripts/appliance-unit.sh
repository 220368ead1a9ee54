#!/usr/bin/env bash
# Makes the runner's sandbox a unit a user can work on; scripts/appliance.sh
# runs it inside the sandbox before the command, with the checkout as its
# argument:
# - the data volume /volume1: an ext4 image (made on the first run, kept as
#   .appliance/upper/var/lib/korr-runner/volume1.img) mounted through a loop
#   device, with its volume-table row;
# - the stand-in programs on their literal paths: the backup tools
#   korrbackup, korrlocalbkp and korrimgbkp and the configuration tool
#   korrconfbkp in /usr/korr/bin, and the task runner /tmp/korrschedtask
#   that the scheduled tasks' crontab lines start (copied from
#   build/standins each run);
# - the working copy /tmp/scheduled_tasks of the stored task file, as the
#   unit makes it at start (/tmp starts empty on every run);
# - on the first run, the shares "docs" and "backup" on /volume1.
set -euo pipefail

top=$1
standins=${KORR_BUILD_DIR:-$top/build}/standins

image=/var/lib/korr-runner/volume1.img
mkdir -p /volume1 /run/korrstorage /usr/korr/bin /usr/korr/etc "$(dirname "$image")"
if [[ ! -e $image ]]; then
  truncate -s 2G "$image"
  mkfs.ext4 -q -F "$image"
fi
mountpoint -q /volume1 || mount -o loop "$image" /volume1
grep -qs ' /volume1 ' /run/korrstorage/volumetab ||
  echo '/dev/md1 /volume1 normal none loc-internal cnr-internal' >>/run/korrstorage/volumetab

for tool in korrbackup korrlocalbkp korrimgbkp korrconfbkp; do
  install -m 0755 "$standins/$tool" "/usr/korr/bin/$tool"
done
install -m 0755 "$standins/korrschedtask" /tmp/korrschedtask
if [[ -e /usr/korr/etc/scheduled_tasks && ! -e /tmp/scheduled_tasks ]]; then
  cp /usr/korr/etc/scheduled_tasks /tmp/scheduled_tasks
fi

if [[ ! -e /usr/korr/etc/korrshare.db ]]; then
  for share in docs backup; do
    "$standins/korrshare" --add "$share" "/volume1/$share" >/dev/null
  done
fi
