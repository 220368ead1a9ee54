#!/usr/bin/env bash
# Makes a sample upgrade from the fixtures in scripts/sample-upgrade/ and
# applies it with `updater` on a simulated unit, printing the progress records
# as they change. Run it inside the appliance sandbox:
#
#   scripts/appliance.sh scripts/sample-upgrade.sh                 # a full upgrade
#   scripts/appliance.sh scripts/sample-upgrade.sh --fail-verify   # flash verify fails, rollback
#   scripts/appliance.sh scripts/sample-upgrade.sh --interrupt-then-fail
#
# The unit boots from eMMC and keeps its boot loader, kernel and ramdisk in raw
# flash: /dev/sda4 (boot partition) and /dev/sda1 (system partition) are block
# devices over ext2 images on loop devices (the nodes carry the loop devices'
# numbers, so the mount table names them as on a unit), /dev/mtd0../dev/mtd5
# emulated flash partitions (a ".mtdstate" file beside each), the flash tools,
# cksum and get_key_value stand-ins from build/standins/. With --fail-verify
# every write attempt on the kernel partition leaves a stuck bit, so its
# verification fails three times and the upgrade rolls back; the script then
# compares flash and boot partition with what they held before. With
# --interrupt-then-fail a first run is killed (SIGKILL, as a crash or a power
# cut) once it has written flash and boot partition and begins to stage the
# archive; a second run on the unit as the kill left it then fails its flash
# verification, and rolls back to the unit as it was before the first run,
# from the backups the first run left. What the runs wrote stays in the
# sandbox: the staged files in /volume1, /var/log/korrupdate.log,
# /tmp/update.progress.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$top/scripts/sample-upgrade
standins=$top/build/standins
updater_bin=$top/build/bin/updater
upgrade=/volume1/upgr@de
block=4096
images=/var/tmp/sample-unit # the partitions' images (kept: loop devices outlive a sandbox)

fail_verify=0
interrupt=0
case "${1:-}" in
  --fail-verify) fail_verify=1 ;;
  --interrupt-then-fail) interrupt=1 fail_verify=1 ;;
  "") ;;
  *) echo "usage: $0 [--fail-verify | --interrupt-then-fail]" >&2; exit 2 ;;
esac

# This replaces /sbin/reboot, cksum and device files: never outside the sandbox.
if [[ "$(cat /proc/1/comm)" != korr-sandbox ]]; then
  echo "$0: run this inside the appliance sandbox: scripts/appliance.sh $0" >&2
  exit 2
fi
for program in "$updater_bin" "$standins/get_key_value" "$standins/cksum" "$standins/nandwrite"; do
  [[ -x $program ]] || { echo "$0: $program is missing; build first" >&2; exit 2; }
done

step() { printf '\n== %s\n' "$*"; }

# A deterministic byte pattern of $1 bytes with seed $2.
pattern() {
  perl -e 'my ($n, $s) = @ARGV; print join "", map { chr(($_ * 7 + $s * 13 + int($_ / 251)) & 0xFF) } 0 .. $n - 1' "$1" "$2"
}

# One checksum list line: "CRC SIZE NAME P FINGERPRINT" (fingerprint at 0).
list_line() {
  local path=$1 name=$2 crc size print
  read -r crc size _ < <(/usr/bin/cksum -o 3 "$path")
  print=$(od -An -tu1 -N4 "$path" | awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; print s }')
  echo "$crc $size $name $size ${print:-0}"
}

reset_previous_run() {
  umount /tmp/bootmnt /tmpRoot 2>/dev/null || true
  if [[ -e /sbin/reboot.bak ]]; then
    mv -f /sbin/reboot.bak /sbin/reboot
  fi
  rm -rf "$upgrade" /volume1/KorrUpgrade* /volume1/korrb@ckup /tmp/update.progress
}

make_unit() {
  mkdir -p /initrd /usr/korr/bin /proc/sys/kernel /volume1
  cp "$fixtures/installed-VERSION" /etc.defaults/VERSION
  grep -q '^support_emmc_boot=' /etc.defaults/korrinfo.conf ||
    echo 'support_emmc_boot="yes"' >>/etc.defaults/korrinfo.conf
  echo QX880tune >/proc/sys/kernel/korr_hw_version # the model whose boot loader is rewritten
  install -m 0755 "$standins/get_key_value" /bin/get_key_value
  install -m 0755 "$standins/cksum" /usr/bin/cksum
  for tool in flash_erase nandwrite nanddump; do
    install -m 0755 "$standins/$tool" /usr/korr/bin/$tool
  done
  printf '#!/bin/sh\necho "/dev/sda1 2048 99 4000000 83 Linux"\n' >/sbin/sfdisk
  chmod 0755 /sbin/sfdisk
  # A fresh file: the host's /sbin/reboot is a link to another program, which
  # writing through it would replace inside the sandbox.
  rm -f /sbin/reboot
  printf '#!/bin/sh\necho "reboot of the installed system"\n' >/sbin/reboot
  chmod 0755 /sbin/reboot
  ln -sfn /sbin/reboot /sbin/poweroff
  ln -sfn /sbin/reboot /sbin/halt
  echo "package tool" >/usr/korr/bin/korrpkg
}

# Six emulated flash partitions and the boot loader's partition directory.
make_flash() {
  local layout=("RedBoot 0 8 4096" "zImage 8 8 20480" "rd.gz 16 6 12288" "vendor 22 4 4096"
    "RedBoot Config 26 1 256" "FIS Directory 27 1 1536")
  local i=0 directory=/tmp/sample-fis.bin
  : >"$directory"
  for row in "${layout[@]}"; do
    local name=${row% * * *} rest=${row##"${row% * * *}" }
    read -r base blocks datalen <<<"$rest"
    local device=/dev/mtd$i
    perl -e 'print "\xFF" x $ARGV[0]' $((blocks * block)) >"$device"
    printf 'erasesize=%d\nflashbase=%d\nlocked=0\nwritefailures=0\nerasefailures=0\nstuckbits=0\n' \
      $block $((base * block)) >"$device.mtdstate"
    if [[ $name != "FIS Directory" ]]; then
      pattern "$datalen" $((i + 1)) | dd of="$device" conv=notrunc status=none
    fi
    perl -e 'my ($n, $b, $s, $d) = @ARGV;
      print pack("a16 V5 x212 V2", $n, $b, 0, $s, 0, $d, 0, 0)' \
      "$name" $((base * block)) $((blocks * block)) "$datalen" >>"$directory"
    i=$((i + 1))
  done
  dd if="$directory" of=/dev/mtd5 conv=notrunc status=none
  rm -f "$directory"
}

# Detaches the loop devices over the image of partition node $1.
detach_partition() {
  local image=$images/${1##*/}.img loop
  [[ -e $image ]] || return 0
  for loop in $(losetup -l -n -O NAME,BACK-FILE | awk -v image="$image" '$2 == image { print $1 }'); do
    losetup -d "$loop"
  done
}

# Partition node $1 of $2 bytes: an ext2 image on a free loop device, and a
# block node with the loop device's numbers.
make_partition() {
  local node=$1 image=$images/${1##*/}.img loop
  detach_partition "$node"
  mkdir -p "$images"
  rm -f "$image" && truncate -s "$2" "$image" && mkfs.ext2 -q -F "$image"
  loop=$(losetup -f --show "$image")
  rm -f "$node"
  mknod "$node" b $((0x$(stat -c %t "$loop"))) $((0x$(stat -c %T "$loop")))
}

make_disks() {
  make_partition /dev/sda1 4M
  make_partition /dev/sda4 2M
  mkdir -p /tmp/bootmnt
  mount /dev/sda4 /tmp/bootmnt
  local seed=60
  : >/tmp/bootmnt/checksum.korr
  for name in zImage rd.gz vendor; do
    pattern 3000 $seed >/tmp/bootmnt/$name
    list_line /tmp/bootmnt/$name $name >>/tmp/bootmnt/checksum.korr
    seed=$((seed + 1))
  done
  umount /tmp/bootmnt
}

make_upgrade() {
  mkdir -p "$upgrade"
  cp "$fixtures/VERSION" "$upgrade/VERSION"
  pattern 12000 80 >"$upgrade/zImage"
  pattern 8000 81 >"$upgrade/rd.bin"
  pattern 1000 82 >"$upgrade/vendor"
  pattern 3000 90 >"$upgrade/RedBoot.msys"
  {
    list_line "$upgrade/zImage" zImage
    list_line "$upgrade/rd.bin" rd.gz
    list_line "$upgrade/vendor" vendor
  } >"$upgrade/checksum.korr"
  tar -C "$fixtures/hda1" -cf - . | xz -c >"$upgrade/hda1.tgz"
  cp -r "$fixtures/packages" "$upgrade/packages"
  tar -C "$fixtures" -czf "$upgrade/indexdb.tgz" VERSION
  tar -C "$fixtures" -czf "$upgrade/korrhdpack_img.tgz" VERSION
  install -m 0755 "$updater_bin" "$upgrade/updater"
}

# Flash bytes and placement, and the boot partition's files, as digests.
snapshot() {
  local device
  for device in /dev/mtd0 /dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 /dev/mtd5; do
    echo "$(sha256sum <"$device" | cut -c1-16) $device $(grep flashbase "$device.mtdstate")"
  done
  mount /dev/sda4 /tmp/bootmnt
  (cd /tmp/bootmnt && for f in zImage rd.gz vendor checksum.korr; do
    echo "$(sha256sum <"$f" | cut -c1-16) boot:$f"
  done)
  umount /tmp/bootmnt
  echo "$(sha256sum </sbin/reboot | cut -c1-16) /sbin/reboot"
}

# Polls the progress file with shell builtins only (no process per look), so
# that short-lived records are seen too.
watch_progress() {
  local last="" record
  while :; do
    record=""
    { IFS= read -r -d '' record </tmp/update.progress; } 2>/dev/null || true
    record=${record%% *}
    if [[ -n $record && $record != "$last" ]]; then
      echo "  progress $record"
      last=$record
    fi
  done
}

step "setting up the simulated unit (eMMC boot partition, raw flash, system partition)"
reset_previous_run
make_unit
make_flash
make_disks
make_upgrade
echo "upgrade folder $upgrade:"
ls -l "$upgrade" | sed 's/^/  /'

if ((fail_verify && !interrupt)); then
  step "injecting stuck bits: every write attempt on the kernel partition /dev/mtd1 fails its verification"
  sed -i 's/^stuckbits=.*/stuckbits=3/' /dev/mtd1.mtdstate
fi
before=$(snapshot)

# A first run killed once it stages the archive (-x: unpacking takes at least
# a second), with everything flashed and the backups taken.
interrupted_run() {
  step "first run of $upgrade/updater -x, killed (SIGKILL) once it stages the archive"
  watch_progress &
  watcher=$!
  # Its own process group, so that the kill takes its children too.
  setsid "$upgrade/updater" -x &
  local runner=$! record=""
  while kill -0 "$runner" 2>/dev/null; do
    { IFS= read -r -d '' record </tmp/update.progress; } 2>/dev/null || true
    [[ $record == C:* ]] && break
    sleep 0.05
  done
  kill -KILL -- "-$runner" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null || true
  if [[ $record != C:* ]]; then
    echo "  the first run ended before it could be interrupted" >&2
    exit 1
  fi
  echo "killed; last progress record: $(tr -d ' ' </tmp/update.progress)"

  step "the unit as the kill left it (what differs from before the upgrade)"
  diff <(echo "$before") <(snapshot) | sed -n 's/^> /  now    /p; s/^< /  before /p' || true
  local folder
  for folder in /volume1/korrb@ckup "$upgrade/b@ckup"; do
    echo "  backup $folder: $(ls "$folder" | wc -l) files, marker: $(cat "$folder/.backup-complete" 2>/dev/null || echo none)"
  done
}

if ((interrupt)); then
  interrupted_run
  step "injecting stuck bits for the second run: every write attempt on the kernel partition fails its verification"
  sed -i 's/^stuckbits=.*/stuckbits=3/' /dev/mtd1.mtdstate
fi

step "running $upgrade/updater"
watch_progress &
watcher=$!
set +e
"$upgrade/updater"
status=$?
set -e
sleep 0.1
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null || true
echo "updater exit status: $status; last progress record: $(tr -d ' ' </tmp/update.progress)"

step "upgrade log /var/log/korrupdate.log (last lines)"
tail -n 5 /var/log/korrupdate.log | sed 's/^/  /'

step "staged on /volume1"
ls -ld /volume1/KorrUpgrade* 2>/dev/null | sed 's/^/  /' || echo "  (nothing)"
echo "/sbin/reboot: $(if [[ -e /sbin/reboot.bak ]]; then echo "replaced by the updater (old one in /sbin/reboot.bak)"; else echo "unchanged"; fi)"

after=$(snapshot)
if ((fail_verify)); then
  step "flash, boot partition and /sbin/reboot after the rollback$(((interrupt)) && echo " of the second run")"
  if [[ $before == "$after" ]]; then
    echo "  identical to before the upgrade:"
    echo "$after" | sed 's/^/    /'
    [[ $status == 20 ]] && exit 0
    echo "  but the exit status is $status, expected 20" >&2
    exit 1
  fi
  echo "  DIFFERENT from before the upgrade:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
step "flash and boot partition after the upgrade"
echo "$after" | sed 's/^/  /'
exit "$status"
