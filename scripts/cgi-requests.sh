#!/usr/bin/env bash
# One request of each CGI program, run as the web server runs them
# (environment, a POST body on standard input, the reply on standard output),
# inside the appliance sandbox:
#
#   scripts/appliance.sh scripts/cgi-requests.sh
#
# It sets up what the requests need: the administrator "admin" (password
# "demo-pass") with a web session, a data volume at /volume1 (a tmpfs with its
# volume-table row), and a package-server file for the package library. No
# package server exists here: installs are recorded, not downloaded.
set -euo pipefail

bin=$(dirname "$(command -v pkgbundle_install)")
session=0123456789abcdef0123456789abcdef

# The administrator: the fresh unit's "admin" has no password yet.
hash=$(perl -e 'print crypt("demo-pass", "\$6\$demosalt\$")')
if ! grep -q '^admin:' /etc/passwd; then
  echo 'admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh' >>/etc/passwd
  echo "admin:!:19000:0:99999:7:::" >>/etc/shadow
fi
if grep -q '^admin:[!*]*:' /etc/shadow; then
  sed -i "s|^admin:[!*]*:|admin:$hash:|" /etc/shadow
fi
grep -q '^administrators:' /etc/group || echo 'administrators:x:101:admin' >>/etc/group
touch /etc/korruser.conf
mkdir -p -m 0700 /run/platform/cgi/sessions
echo '{"user":"admin"}' >/run/platform/cgi/sessions/$session

# The data volume.
mkdir -p /volume1 /run/korrstorage
mountpoint -q /volume1 || mount -t tmpfs -o size=16m tmpfs /volume1
grep -qs ' /volume1 ' /run/korrstorage/volumetab ||
  echo '/dev/md1 /volume1 normal none loc-internal cnr-internal' >>/run/korrstorage/volumetab

# What the package server answers: each bundle package after one dependency.
mkdir -p /run/platform/pkg
packages=
for p in Reelmarsh Lumivane Ambrelay Fetchmoor Nimbrel Tunewick; do
  packages+="${packages:+,}\"$p\":[\"$p\",\"${p}Core\"]"
done
echo "{\"packages\":{$packages},\"fail\":{\"Fetchmoor\":150}}" >/run/platform/pkg/server.json

cgi() { # PROGRAM QUERY [BODY]
  local program=$1 query=$2 body=${3:-}
  if [[ -n $body ]]; then
    printf %s "$body" | env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST \
      QUERY_STRING="$query" CONTENT_TYPE=application/x-www-form-urlencoded \
      CONTENT_LENGTH=${#body} HTTP_COOKIE="id=$session" "$bin/$program"
  else
    env -i PATH="$PATH" GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="$query" \
      HTTP_COOKIE="id=$session" "$bin/$program"
  fi
}

echo "== pkgbundle_install: install onto /volume1 (Fetchmoor fails with 150)"
cgi pkgbundle_install 'path=/volume1' || true
echo
echo "== pkgbundle_install: check"
cgi pkgbundle_install 'action=check' || true
echo
echo "== installed: $(ls /volume1/@appstore | tr '\n' ' ')"

echo "== korrhdpack: the icon of an installed package, 48 for a high-resolution screen"
mkdir -p /volume1/@appstore/Tunewick/ui/images /usr/korr/korrman/webman/3rdparty
mkdir -p /usr/korr/korrman/scripts/ext-3/resources/images/default
printf 'GIF89a' >/usr/korr/korrman/scripts/ext-3/resources/images/default/s.gif
printf 'icon of 96 pixels' >/volume1/@appstore/Tunewick/ui/images/icon_96.png
ln -sfn /volume1/@appstore/Tunewick/ui /usr/korr/korrman/webman/3rdparty/Tunewick
cgi korrhdpack 'method=getHDIcon&path=webman/3rdparty/Tunewick/images/icon_{0}.png&res=48&retina=true' |
  cat -v
echo

echo "== otp_enroll: the secret as a QR code (image cut short here)"
reply=$(cgi otp_enroll '' 'username=admin&passwd=demo-pass&action=getQRcodePage&account=NAS%3Aadmin' || true)
printf '%s\n' "$reply" | sed -E 's/("img":"data:image\/png;base64,.{16})[^"]*/\1.../'
key=$(printf '%s' "$reply" | sed -nE 's/.*"key":"([A-Z2-7]+)".*/\1/p')
file=$(printf '%s' "$reply" | sed -nE 's/.*"file":"(otp_[0-9a-f]+)".*/\1/p')
if command -v oathtool >/dev/null && [[ -n $key ]]; then
  code=$(oathtool --totp -b "$key")
  echo "== otp_enroll: the code $code of an authenticator app"
  cgi otp_enroll '' "username=admin&passwd=demo-pass&action=authOTP&code=$code&file=$file" || true
  echo
fi
