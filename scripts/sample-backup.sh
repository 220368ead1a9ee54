#!/usr/bin/env bash
# A data backup from start to end through the backup web API, in one
# appliance sandbox:
#
#   scripts/appliance.sh scripts/sample-backup.sh [--image] [--cancel]
#
# It makes a repository ("local": the share "backup" of /volume1; with
# --image "image_local": the image folder of /volume1) or, when the unit
# already has one there (made by hand, say), uses that one; makes a task
# backing up the share "docs" daily at 01:00 (a task of that name left by an
# interrupted run is deleted first); runs the task's crontab command once,
# as cron would, and shows the version it made; backs up now and waits for
# the version; shows both results in the backup log; lists and browses the
# versions; restores one file and one folder of the newest version and
# compares them byte for byte with the originals; deletes the versions, the
# task and the repository it made. A local restore writes into the folder
# "/docs/restored" (the tool's option "dest_folder"); an image restore puts
# the items back at their own place, so the script first moves the
# originals aside. With --cancel it also starts a backup that the backup
# tool holds before it copies, cancels it and shows that no version of it is
# listed.
#
# Each call is printed with its reply; a failed step ends the script with
# exit 1. The system log stays in .appliance/upper/var/log/messages.
set -euo pipefail

image=false
cancel=false
for arg in "$@"; do
  case $arg in
    --image) image=true ;;
    --cancel) cancel=true ;;
    *) echo "usage: $0 [--image] [--cancel]" >&2; exit 2 ;;
  esac
done

# shellcheck source=scripts/sample-lib.sh
source "$(dirname "$0")/sample-lib.sh"

# The data to back up: a file and a folder of the share "docs".
docs=/volume1/docs
rm -rf "$docs/report.txt" "$docs/photos" "$docs/restored" "$docs/big"
printf 'Quarterly report\nline two\n' >"$docs/report.txt"
mkdir -p "$docs/photos/2026"
head -c 300000 /dev/urandom >"$docs/photos/2026/beach.raw"
head -c 70000 /dev/urandom >"$docs/photos/cover.jpg"

# A task of the sample's name left by an interrupted run.
reply=$(webapi-call "$module" KORR.Backup.Task 1 list)
for old in $(jq -r '.data.task_list[]? | select(.name == "docs-daily") | .task_id' <<<"$reply"); do
  call KORR.Backup.Task 1 delete "{\"task_id_list\":[$old]}"
done

# The repository: a new one, or the one the unit has on the same
# destination (the create answers 4495 then).
if $image; then
  repository='{"name":"sample-image","transfer_type":"image_local","target_type":"image",
    "volume":"/volume1"}'
  same='.transfer_type == "image_local" and .volume == "/volume1"'
else
  repository='{"name":"sample","transfer_type":"local","target_type":"share",
    "volume":"/volume1","share":"backup"}'
  same='.transfer_type == "local" and .volume == "/volume1" and .share == "backup"'
fi
printf '\n$ webapi-call libkorrwebapi-Backup.so KORR.Backup.Repository 1 create %s\n' "$repository"
reply=$(webapi-call "$module" KORR.Backup.Repository 1 create "$repository") || true
printf '%s\n' "$reply"
own_repository=true
if [[ $(field .error.code) == 4495 ]]; then
  call KORR.Backup.Repository 1 list
  repo_id=$(jq -r "[.data.repo_list[]? | select($same) | .repo_id][0]" <<<"$reply")
  [[ -n $repo_id && $repo_id != null ]] || fail "no repository on the destination"
  echo "(the unit's repository $repo_id is on that destination: the sample uses it)"
  own_repository=false
else
  [[ $(field .success) == true ]] || fail "the step failed"
  repo_id=$(field .data.repo_id)
fi

call KORR.Backup.Task.Data 1 create "{\"name\":\"docs-daily\",\"repo_id\":$repo_id,
  \"source\":{\"file_list\":[\"/docs\"]},
  \"schedule\":{\"type\":\"daily\",\"hour\":1,\"minute\":0,\"repeat_hour\":0,\"last_work_hour\":0,
  \"schedule_enable\":true}}"
task_id=$(field .data.task_id)

# The scheduled task runs the backup tool (its command is kept in Base64);
# cron starts it through its line.
printf '\n$ sed -n "s/^cmd=//p" /usr/korr/etc/scheduled_tasks | base64 -d\n'
sed -n 's/^cmd=//p' /usr/korr/etc/scheduled_tasks | while read -r cmd; do
  base64 -d <<<"$cmd"
  echo
done | grep -x "/usr/korr/bin/korrbackup --backup $task_id" ||
  fail "no scheduled task runs the backup"
printf '\n$ grep korrschedtask /etc/crontab\n'
grep korrschedtask /etc/crontab || fail "no crontab line for the scheduled task"

# The scheduled task's crontab line, run once as cron would run it: the task
# runner runs the task's command and waits for it.
want="/usr/korr/bin/korrbackup --backup $task_id"
schedule_id=$(awk '
  /^\[[0-9]+\]$/ { id = substr($0, 2, length($0) - 2) }
  /^cmd=/ { cmd = substr($0, 5); if (id != "") print id " " cmd }' /usr/korr/etc/scheduled_tasks |
  while read -r id cmd; do
    if [[ $(base64 -d <<<"$cmd") == "$want" ]]; then echo "$id"; fi
  done | head -n 1)
[[ -n $schedule_id ]] || fail "no scheduled task of the backup task"
command=$(sed -n "s/^.*\troot\t\(\/tmp\/korrschedtask --run id=$schedule_id\)\$/\1/p" /etc/crontab)
[[ -n $command ]] || fail "no crontab line runs the scheduled task $schedule_id"
printf '\n$ %s\n' "$command"
sh -c "$command" || fail "the scheduled run failed"
call KORR.Backup.Task.Data 1 get "{\"task_id\":$task_id,\"additional\":[\"last_bkp_result\"]}"
[[ $(field .data.last_bkp_result) == success ]] || fail "the scheduled backup did not succeed"
call KORR.Backup.Version 2 list "{\"task_id\":$task_id}"
scheduled=$(field '.data.version_info_list[0].version_id')
[[ -n $scheduled && $scheduled != null ]] || fail "the scheduled run made no version"
echo "the scheduled run made the version $scheduled"

call KORR.Backup.Task 1 list '{"additional":["schedule","next_bkp_time","last_bkp_result"]}'

# Backs the task up now and waits until its job has ended.
backup_now() {
  call KORR.Backup.Task 1 backup "{\"task_id\":$task_id}"
  idle() {
    reply=$(webapi-call "$module" KORR.Backup.Task.Data 1 get \
      "{\"task_id\":$task_id,\"additional\":[\"last_bkp_result\",\"progress\"]}")
    [[ $(field .data.status) == none ]]
  }
  wait_until "the end of the backup" idle
  call KORR.Backup.Task.Data 1 get "{\"task_id\":$task_id,\"additional\":[\"last_bkp_result\"]}"
}
backup_now
[[ $(field .data.last_bkp_result) == success ]] || fail "the backup did not succeed"

# The backup log shows both backups' results.
call KORR.Backup.Log 1 list "{\"offset\":0,\"limit\":2,
  \"filter_keyword\":\"backup_success: task [docs-daily] (id $task_id)\"}"
[[ $(field .data.total) -ge 2 ]] || fail "the backup log lacks the backups' results"

call KORR.Backup.Version 2 list "{\"task_id\":$task_id}"
# Newest first; two versions made within one second list in the order they
# were made, so the new one is the one that is not the scheduled run's.
version=$(field "[.data.version_info_list[].version_id | select(. != \"$scheduled\")][0]")
[[ -n $version && $version != null && $version != "$scheduled" ]] || fail "no new version listed"
versions=$(field '.data.version_info_list | length')
call KORR.Backup.Version 1 list_folder \
  "{\"task_id\":$task_id,\"version_id\":\"$version\",\"path\":\"/docs\",\"offset\":0,\"limit\":100}"
call KORR.Backup.Version 1 list_folder \
  "{\"task_id\":$task_id,\"version_id\":\"$version\",\"path\":\"/docs/photos\",\"offset\":0,\"limit\":100}"

# The restore: one file and one folder.
items='["/docs/report.txt","/docs/photos"]'
originals=/tmp/sample-originals
rm -rf "$originals"
mkdir -p "$originals"
if $image; then
  # The configuration backup of the version ("bvs_id") comes with the list
  # of its shares; the items go back to their own place.
  call KORR.Backup.Share.Restore 1 list "{\"task_id\":$task_id,\"version_id\":\"$version\"}"
  bvs_id=$(field .data.bvs_id)
  mv "$docs/report.txt" "$docs/photos" "$originals/"
  restored=$docs
  call KORR.Backup.Restore 2 restore "{\"task_id\":$task_id,\"version_id\":\"$version\",
    \"bvs_id\":\"$bvs_id\",\"share_list\":$items,\"option\":{\"conflict\":\"overwrite\"}}"
else
  cp -a "$docs/report.txt" "$docs/photos" "$originals/"
  restored=$docs/restored
  mkdir -p "$restored"
  call KORR.Backup.Restore 2 restore "{\"task_id\":$task_id,\"version_id\":\"$version\",
    \"share_list\":$items,\"option\":{\"conflict\":\"overwrite\",\"dest_folder\":\"/docs/restored\"}}"
fi
restore_id=$(field .data.restore_id)
finished() {
  reply=$(webapi-call "$module" KORR.Backup.Restore 1 status "{\"restore_id\":$restore_id}")
  [[ $(field .data.finish) == true ]]
}
wait_until "the end of the restore" finished
call KORR.Backup.Restore 1 status "{\"restore_id\":$restore_id}"
[[ $(field .data.current_stage) != "" ]] || true
printf '\n$ cmp %s %s && diff -r %s %s\n' "$originals/report.txt" "$restored/report.txt" \
  "$originals/photos" "$restored/photos"
cmp "$originals/report.txt" "$restored/report.txt" || fail "the restored file differs"
diff -r "$originals/photos" "$restored/photos" || fail "the restored folder differs"
echo "restored byte for byte"

if $cancel; then
  # A backup canceled before its end, whatever the machine's load: the
  # stand-in backup tool holds a backup before it copies while the backup
  # library's fault record says so ({"backupCopy": {"hold": true}}), until
  # it is canceled. The sample adds the hold to the record and takes it out
  # again, leaving the rest of the record as it was.
  faults=/usr/korr/etc/bkptask/fault
  change_faults() {
    local old='{}' new=/usr/korr/etc/bkptask/.fault.sample
    [[ -f $faults ]] && old=$(cat "$faults")
    (umask 077 && jq "$1" <<<"$old" >"$new")
    if [[ $(jq length "$new") == 0 ]]; then
      rm -f "$new" "$faults"
    else
      mv "$new" "$faults"
    fi
  }
  # A held backup ends only by its cancel: a sample that fails on the way
  # cancels it too.
  trap 'webapi-call "$module" KORR.Backup.Task 1 cancel "{\"task_id\":$task_id}" >/dev/null || true
    change_faults "del(.backupCopy)"' EXIT
  change_faults '. + {"backupCopy": {"hold": true}}'
  call KORR.Backup.Task 1 backup "{\"task_id\":$task_id}"
  call KORR.Backup.Task 1 cancel "{\"task_id\":$task_id}"
  idle() {
    reply=$(webapi-call "$module" KORR.Backup.Task.Data 1 get "{\"task_id\":$task_id}")
    [[ $(field .data.status) == none ]]
  }
  wait_until "the end of the canceled backup" idle
  change_faults 'del(.backupCopy)'
  trap - EXIT
  call KORR.Backup.Task.Data 1 get "{\"task_id\":$task_id,\"additional\":[\"last_bkp_result\"]}"
  [[ $(field .data.last_bkp_result) == cancel ]] || fail "the backup was not canceled"
  call KORR.Backup.Version 2 list "{\"task_id\":$task_id}"
  [[ $(field '.data.version_info_list | length') == "$versions" ]] ||
    fail "the canceled backup left a version"
fi

target_id=$(jq -r .data.target_id <<<"$(webapi-call "$module" KORR.Backup.Task.Data 1 get \
  "{\"task_id\":$task_id}")")
call KORR.Backup.Version 1 delete \
  "{\"repo_id\":$repo_id,\"target_id\":\"$target_id\",\"version_id_list\":[\"$scheduled\",\"$version\"]}"
call KORR.Backup.Version 2 list "{\"task_id\":$task_id}"
call KORR.Backup.Task 1 delete "{\"task_id_list\":[$task_id]}"
if $own_repository; then
  call KORR.Backup.Repository 1 delete "{\"repo_id_list\":[$repo_id],\"remove_repo_data\":true}"
fi
echo
echo "sample backup done"
