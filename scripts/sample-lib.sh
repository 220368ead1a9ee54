# Shared by the sample scripts of the backup web API (sourced, not run): the
# module, the sandbox check and the helpers that print each call with its
# reply. A failed step ends the script with exit 1.

top=$(cd "$(dirname "$0")/.." && pwd)
build=${KORR_BUILD_DIR:-$top/build} # the build folder of scripts/appliance.sh
module=$build/lib/libkorrwebapi-Backup.so
standins=$build/standins

if [[ "$(cat /proc/1/comm)" != korr-sandbox ]]; then
  echo "$0: run this inside the appliance sandbox: scripts/appliance.sh $0" >&2
  exit 2
fi

reply=
fail() {
  echo "$0: $*" >&2
  exit 1
}
# call API VERSION METHOD [PARAMS] [webapi-call options]: prints the call and
# its reply (of a file reply, the headers only); a JSON reply that is not a
# success ends the script.
call() {
  printf '\n$ webapi-call libkorrwebapi-Backup.so %s\n' "$*"
  reply=$(webapi-call "$module" "$@") || true
  if [[ $reply != '{'* ]]; then
    printf '%s\n' "$reply" | sed -n '1,/^\r\?$/p'
    return 0
  fi
  printf '%s\n' "$reply"
  [[ $(jq -r .success <<<"$reply") == true ]] || fail "the step failed"
}
field() { jq -r "$1" <<<"$reply"; }
# wait_until DESCRIPTION COMMAND...: runs the command every half second
# until it succeeds, for at most two minutes.
wait_until() {
  local what=$1 tries=0
  shift
  until "$@"; do
    ((++tries < 240)) || fail "gave up waiting for $what"
    sleep 0.5
  done
}
