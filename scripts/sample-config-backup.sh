#!/usr/bin/env bash
# A configuration backup and its restore through the backup web API, in one
# appliance sandbox:
#
#   scripts/appliance.sh scripts/sample-config-backup.sh
#
# It adds the user "alice" and lets her write to the share "docs", exports
# the unit's configuration, then changes the unit: deletes alice and takes
# her access to "docs" away. It downloads the archive, uploads it again,
# lists its categories and the account conflicts, and restores users,
# groups and shares, first without overwrite (alice comes back), then with
# overwrite. At the end it shows that the unit's account and share files
# equal those of the exported unit.
#
# The ids: "start" answers the backup's "task_id" ("confbkp_bkp_..."),
# which "status" and "download" take; "upload" answers the import task's
# "bvs_id" ("confbkp_restore_..."), which "list", "list_conflict", "start"
# and then "status" (as "task_id") take. The status of an ended restore
# removes its import task, so the second restore uploads the archive again.
#
# Each call is printed with its reply; a failed step ends the script with
# exit 1. The system log stays in .appliance/upper/var/log/messages.
set -euo pipefail

# shellcheck source=scripts/sample-lib.sh
source "$(dirname "$0")/sample-lib.sh"

show() {
  printf '\n$ %s\n' "$*"
  "$@"
}
# The files a configuration restore brings back, in a comparable form: the
# account files whole, every field of every line.
snapshot() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  cp /etc/passwd /etc/group /etc/shadow /usr/korr/etc/private/smbpasswd "$dir/"
  # smb.conf holds every share's record; a restore may write the keys of a
  # section in another order.
  sort /usr/korr/etc/smb.conf >"$dir/smb.conf"
}

# The unit as exported: alice, who may write to "docs".
if ! grep -q '^alice:' /etc/passwd; then
  hash=$(perl -e 'print crypt("alice-pass", "\$6\$alicesalt\$")')
  echo 'alice:x:1026:100::/var/services/homes/alice:/sbin/nologin' >>/etc/passwd
  echo "alice:$hash:19000:0:99999:7:::" >>/etc/shadow
fi
"$standins/korrshare" --access docs "" "alice"
snapshot /tmp/unit-exported

call KORR.Backup.Config.Backup 1 start
task_id=$(field .data.task_id)
finished() {
  reply=$(webapi-call "$module" KORR.Backup.Config.Backup 1 status "{\"task_id\":\"$task_id\"}")
  [[ $(field .data.finish) == true ]]
}
wait_until "the end of the configuration backup" finished
call KORR.Backup.Config.Backup 1 status "{\"task_id\":\"$task_id\"}"
[[ $(field .data.success) != false ]] || fail "the configuration backup failed"
call KORR.Backup.Config.Backup 1 download "{\"task_id\":\"$task_id\"}" --output /tmp/dl
# The archive is what follows the headers' blank line.
python3 - <<'EOF'
data = open('/tmp/dl', 'rb').read()
for sep in (b'\r\n\r\n', b'\n\n'):
    at = data.find(sep)
    if at >= 0:
        open('/tmp/nas.bvs', 'wb').write(data[at + len(sep):])
        break
else:
    raise SystemExit('no headers in the download')
EOF
show ls -l /tmp/nas.bvs

# The unit changes: alice goes, and "docs" is no longer hers to write.
sed -i '/^alice:/d' /etc/passwd /etc/shadow
"$standins/korrshare" --access docs "" ""
snapshot /tmp/unit-changed
show diff /tmp/unit-exported/passwd /tmp/unit-changed/passwd || true
show diff /tmp/unit-exported/smb.conf /tmp/unit-changed/smb.conf || true

restore() { # OVERWRITE
  call KORR.Backup.Config.Restore 1 upload --upload /tmp/nas.bvs
  bvs_id=$(field .data.bvs_id)
  call KORR.Backup.Config.Restore 1 list "{\"bvs_id\":\"$bvs_id\"}"
  call KORR.Backup.Config.Restore 1 list_conflict "{\"bvs_id\":\"$bvs_id\",
    \"category_or_service_ids\":[\"user,group\",\"share\"],\"types\":[\"user\",\"group\"],
    \"overwrite\":$1}"
  call KORR.Backup.Config.Restore 1 start --user admin "{\"bvs_id\":\"$bvs_id\",
    \"category_or_service_ids\":[\"user,group\",\"share\"],\"overwrite\":$1}"
  ended() {
    reply=$(webapi-call "$module" KORR.Backup.Config.Restore 1 status "{\"task_id\":\"$bvs_id\"}")
    [[ $(field .data.finish) == true || $(field .success) == false ]]
  }
  wait_until "the end of the restore" ended
  printf '\n$ webapi-call libkorrwebapi-Backup.so KORR.Backup.Config.Restore 1 status %s\n%s\n' \
    "{\"task_id\":\"$bvs_id\"}" "$reply"
  [[ $(field .success) == true && $(field '.data.error // empty') == "" ]] ||
    fail "the restore failed"
}
restore false
restore true

snapshot /tmp/unit-restored
show grep '^alice:' /etc/passwd
for file in passwd group shadow smbpasswd smb.conf; do
  show diff "/tmp/unit-exported/$file" "/tmp/unit-restored/$file" ||
    fail "$file differs from the exported unit's"
done
echo
echo "the unit is as it was exported"
