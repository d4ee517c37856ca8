#!/usr/bin/env bash
# The Debian package as an operator meets it: built by CPack from this build
# folder, checked by lintian, then installed, removed and purged with dpkg on
# this machine. The machine is left as it was found: the package is purged
# at the end whatever happens, the account it created is deleted, and a
# machine-wide lock keeps two runs (of this or another checkout) from
# installing over each other.
# Usage: package_test.sh <build dir> <cpack>
# Exit status 77 (skipped) without root or dpkg, or when spacetally is
# already installed here by someone else.
set -euo pipefail
build=$1
cpack=$2

skip() {
  echo "SKIP: $*"
  exit 77
}
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "dpkg is missing"

work=$(mktemp -d)
installed=0
made_account=0
cleanup() {
  if ((installed)); then
    dpkg --purge spacetally >"$work/cleanup.log" 2>&1 || cat "$work/cleanup.log" >&2
  fi
  if ((made_account)) && getent passwd spacetally >/dev/null; then
    userdel spacetally || true
  fi
  if ((made_account)) && getent group spacetally >/dev/null; then
    groupdel spacetally || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- cpack"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(echo "$work"/spacetally_*.deb)
[[ -f $deb ]] || { echo "FAIL: no package in $work" >&2; exit 1; }

echo "--- lintian"
# Every tag, down to pedantic and experimental ones, is either fixed or
# overridden with its reason in dist/debian/lintian-overrides.
lintian -EvIL +pedantic --fail-on error,warning,info,pedantic,experimental "$deb" ||
  fail "lintian reports tags"

# From here on the machine's package database is shared.
lockdir=/run/lock
[[ -d $lockdir ]] || lockdir=/tmp
exec 9>"$lockdir/spacetally-package-test.lock"
flock -w 600 9 || { echo "FAIL: another package test holds the lock" >&2; exit 1; }

if dpkg-query -W -f='${Status}' spacetally 2>/dev/null | grep -qv '^unknown ok not-installed$'; then
  skip "a spacetally package is already on this machine"
fi
for path in /usr/bin/spacetally /etc/kelvo-exporter /usr/share/spacetally; do
  [[ ! -e $path ]] || skip "$path exists outside the package manager"
done
getent passwd spacetally >/dev/null || made_account=1
conffile=/etc/kelvo-exporter/spacetally.yaml

# What exists before the package: a purge must bring the machine back to it,
# but for the account.
snapshot() {
  find /etc /usr /var/lib/systemd /var/log -xdev 2>/dev/null |
    grep -vE '^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^/etc/\.pwd\.lock$|^/var/log/(dpkg\.log|alternatives\.log|apt(/.*)?)$' |
    sort
}
snapshot >"$work/before.txt"

echo "--- dpkg -i"
installed=1
dpkg -i "$deb" || { echo "FAIL: dpkg -i" >&2; exit 1; }

dpkg-query -W -f='${Conffiles}\n' spacetally | grep -q "^ $conffile " ||
  fail "$conffile is not a conffile"
usage=$(/usr/bin/spacetally --help 2>&1 >/dev/null) || fail "spacetally --help failed"
[[ $usage == *"usage: spacetally [<flags>]"* ]] || fail "unexpected usage text: $usage"
grep -qx 'ExecStart=/usr/bin/spacetally --config /etc/kelvo-exporter/spacetally.yaml' \
  /usr/lib/systemd/system/spacetally.service || fail "the unit does not run the installed binary"
lexgrog /usr/share/man/man1/spacetally.1.gz >/dev/null || fail "no readable manual page"
if command -v promtool >/dev/null; then
  promtool check rules /usr/share/spacetally/spacetally.rules.yml >/dev/null ||
    fail "the installed rules do not pass promtool"
fi
if command -v systemd-sysusers >/dev/null; then
  getent passwd spacetally >/dev/null || fail "the spacetally account was not created"
fi
# Installed, but never started unasked.
for proc in /proc/[0-9]*; do
  [[ $(readlink "$proc/exe" 2>/dev/null) != /usr/bin/spacetally ]] ||
    fail "the package started the exporter (${proc#/proc/})"
done
if [[ -d /run/systemd/system ]]; then
  ! systemctl is-active --quiet spacetally || fail "the package started the service"
  ! systemctl is-enabled --quiet spacetally || fail "the package enabled the service"
fi

# The operator enables the service; systemctl makes the link from the
# unit's [Install] section whether or not systemd runs.
wants=/etc/systemd/system/multi-user.target.wants/spacetally.service
systemctl enable spacetally.service >"$work/enable.log" 2>&1 || fail "systemctl enable: $(cat "$work/enable.log")"
[[ -L $wants ]] || fail "systemctl enable made no $wants"

# An operator's edit must survive a removal.
echo "# edited by the operator" >>"$conffile"

echo "--- dpkg -r"
dpkg -r spacetally || fail "dpkg -r"
[[ ! -e /usr/bin/spacetally ]] || fail "dpkg -r left the binary"
[[ $(dpkg-query -W -f='${Status}' spacetally) == "deinstall ok config-files" ]] ||
  fail "after dpkg -r: $(dpkg-query -W -f='${Status}' spacetally)"
grep -qx "# edited by the operator" "$conffile" || fail "dpkg -r did not keep the edited $conffile"

echo "--- dpkg -P"
dpkg -P spacetally || fail "dpkg -P"
installed=0
[[ ! -e $conffile ]] || fail "dpkg -P left $conffile"
[[ ! -e /etc/kelvo-exporter ]] || fail "dpkg -P left /etc/kelvo-exporter"
[[ ! -e /usr/share/spacetally ]] || fail "dpkg -P left /usr/share/spacetally"
[[ ! -L $wants && ! -e $wants ]] || fail "dpkg -P left the enablement $wants"
snapshot >"$work/after.txt"
left=$(comm -13 "$work/before.txt" "$work/after.txt")
[[ -z $left ]] || fail "dpkg -P left: $left"

exit $failed
