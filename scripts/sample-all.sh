#!/usr/bin/env bash
# Runs every sample, and the README's examples of the backup module, in
# several orders on one .appliance/: each step is one scripts/appliance.sh
# call, as a person would run it, so each finds the unit as the steps
# before it left it. A sample that only works on a fresh unit, or that
# leaves the unit unfit for another, fails here.
#
#   scripts/sample-all.sh [--orders N] [--list]
#
# --orders N runs the first N of the orders (default all three: as listed,
# reversed, and each step's neighbours swapped); --list prints the steps.
# Each step's output goes to a log file under /tmp/sample-all.*/ (kept when
# a step fails). The last line counts the steps: "N passed, N failed"; the
# exit status is 1 when any failed. It takes a while (tens of minutes): the
# backup and upgrade samples move real data.
set -euo pipefail
cd "$(dirname "$0")/.."

# The README's examples of the backup module, run in one sandbox: a
# repository on the share "backup" (a second one there answers 4495), the
# lists, and the backup log with the parameters it requires.
readme_examples() {
  cat <<'EOF'
set -euo pipefail
module=build/lib/libkorrwebapi-Backup.so
check() { # EXPECTED-CODES API VERSION METHOD [PARAMS]
  local codes=$1 reply code
  shift
  reply=$(webapi-call "$module" "$@") || true
  printf '$ webapi-call %s\n%s\n' "$*" "$reply"
  if [[ $(jq -r .success <<<"$reply") == true ]]; then return 0; fi
  code=$(jq -r .error.code <<<"$reply")
  [[ " $codes " == *" $code "* ]] || { echo "unexpected answer" >&2; exit 1; }
}
check "" KORR.Backup.Task 1 list \
  '{"additional":["detail","schedule","next_bkp_time","last_bkp_result"]}'
check 4495 KORR.Backup.Repository 1 create \
  '{"transfer_type":"local","target_type":"share","volume":"/volume1","share":"backup"}'
check "" KORR.Backup.Repository 1 list
check "" KORR.Backup.Storage.Share.Local 1 list '{"additional":["volume"]}'
check "" KORR.Backup.Log 1 list '{"offset":0,"limit":20}'
EOF
}

steps=(
  "scripts/sample-backup.sh"
  "readme-examples"
  "scripts/sample-snapshots.sh"
  "scripts/sample-backup.sh --image --cancel"
  "scripts/sample-config-backup.sh"
  "scripts/cgi-requests.sh"
  "scripts/sample-upgrade.sh"
  "scripts/sample-upgrade.sh --fail-verify"
  "scripts/sample-upgrade.sh --interrupt-then-fail"
)

orders=3
list=false
while (($#)); do
  case $1 in
    --orders) orders=$2; shift ;;
    --list) list=true ;;
    *) echo "usage: $0 [--orders N] [--list]" >&2; exit 2 ;;
  esac
  shift
done

count=${#steps[@]}
order_of() { # N: the step indexes of order N, one a line
  local i
  case $1 in
    1) for ((i = 0; i < count; ++i)); do echo "$i"; done ;;
    2) for ((i = count - 1; i >= 0; --i)); do echo "$i"; done ;;
    3) for ((i = 0; i < count; i += 2)); do
         ((i + 1 < count)) && echo $((i + 1))
         echo "$i"
       done ;;
  esac
}

if $list; then
  for ((n = 1; n <= orders && n <= 3; ++n)); do
    echo "order $n:"
    while read -r i; do echo "  ${steps[$i]}"; done < <(order_of "$n")
  done
  exit 0
fi

logs=$(mktemp -d /tmp/sample-all.XXXXXX)
passed=0
failed=0
for ((n = 1; n <= orders && n <= 3; ++n)); do
  while read -r i; do
    step=${steps[$i]}
    log=$logs/$((passed + failed + 1))-$(tr -c 'a-zA-Z0-9\n-' _ <<<"$step" | head -c 60).log
    printf 'order %d: %-50s ' "$n" "$step"
    if [[ $step == readme-examples ]]; then
      command=(scripts/appliance.sh bash -c "$(readme_examples)")
    else
      read -r -a command <<<"scripts/appliance.sh $step"
    fi
    if "${command[@]}" </dev/null >"$log" 2>&1; then
      echo ok
      passed=$((passed + 1))
    else
      echo "FAILED (log: $log)"
      failed=$((failed + 1))
    fi
  done < <(order_of "$n")
done
((failed > 0)) || rm -rf "$logs"
echo "$passed passed, $failed failed"
((failed == 0))
