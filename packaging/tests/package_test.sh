#!/bin/bash
# The Debian package end to end: `make deb`, dpkg -i, the unit's command line
# run as its user in its working directory (no systemd runs here, so the
# test runs what the unit would, in a network namespace of its own for the
# unit's fixed port), a player registered, a live backup taken, the server
# stopped with SIGTERM, the player found in the backup, the package installed
# again over itself, dpkg -r, the players' data still there. Leaves the machine as it found it: the package, and the
# user, group and /var/lib/fernwick where the test made them.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=$1 BIN=$2
SKIP=77
STATE=/var/lib/fernwick
UNIT=/lib/systemd/system/fernwick.service

skip() { echo "SKIP: $*"; exit $SKIP; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root: installs a package and runs the server as its user"
for tool in dpkg dpkg-deb cpack unshare nsenter setpriv ip adduser; do
  command -v "$tool" >/dev/null || skip "no $tool on this machine"
done
unshare -n true 2>/dev/null || skip "no network namespace available"

# One package test on the machine at a time: the user and /var/lib/fernwick are the machine's.
exec 9>/run/lock/fernwick-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' fernwick 2>/dev/null | grep -q 'ok installed'; then
  skip "a fernwick package is installed on this machine already; the test would replace it"
fi
[ ! -e "$STATE" ] || [ -z "$(ls -A "$STATE")" ] || skip "$STATE holds data already; the test leaves it alone"

had_user=$(getent passwd fernwick >/dev/null && echo yes || echo no)
had_group=$(getent group fernwick >/dev/null && echo yes || echo no)
had_state=$([ -e "$STATE" ] && echo yes || echo no)
work=$(mktemp -d /tmp/fernwick-package-test.XXXXXX)
server=""

cleanup() {
  set +e
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -KILL "$server"
    wait "$server" 2>/dev/null
  fi
  if dpkg-query -W -f='${Status}' fernwick 2>/dev/null | grep -qv 'not-installed'; then
    dpkg --purge fernwick >/dev/null
  fi
  [ "$had_user" = yes ] || ! getent passwd fernwick >/dev/null || userdel fernwick
  [ "$had_group" = yes ] || ! getent group fernwick >/dev/null || groupdel fernwick
  [ "$had_state" = yes ] || rm -rf "$STATE"
  rm -rf "$work"
}
trap cleanup EXIT

echo "== make deb"
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$SRC" deb BUILD="$BIN" DEB_DIR="$work/deb" >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make deb"; }
deb=$(ls "$work"/deb/fernwick_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/files"
for f in ./usr/bin/fernwick-server ./usr/bin/fernwick-client ./usr/bin/fernwick-bench ./usr/bin/fernwick-admin \
         ./lib/systemd/system/fernwick.service ./usr/share/fernwick/actions.proto \
         ./usr/share/man/man8/fernwick-server.8 ./usr/share/doc/fernwick/README.md; do
  grep -qxF "$f" "$work/files" || fail "the package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libc6 libsqlite3-0 libprotobuf32 libssl3; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

echo "== dpkg -i"
dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i"; }
uid=$(id -u fernwick) || fail "postinst made no fernwick user"
[ "$uid" -lt 1000 ] || fail "fernwick is not a system user (uid $uid)"
[ "$(stat -c %U:%G "$STATE")" = fernwick:fernwick ] || fail "$STATE is not fernwick's"
[ ! -e /etc/systemd/system/multi-user.target.wants/fernwick.service ] || fail "postinst enabled the unit"
if pgrep -u fernwick >/dev/null; then fail "postinst started something as fernwick"; fi
if command -v systemd-analyze >/dev/null; then
  # The unit's Documentation= pages are looked up too, unless this machine's
  # dpkg leaves manual pages out (path-exclude, as slim images do).
  man_check=yes
  [ -f /usr/share/man/man8/fernwick-server.8 ] || man_check=no
  systemd-analyze verify --man="$man_check" "$UNIT" || fail "systemd-analyze verify $UNIT"
fi

# What the unit runs, as it would run it.
exec_start=$(sed -n 's/^ExecStart=//p' "$UNIT")
user=$(sed -n 's/^User=//p' "$UNIT")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$UNIT")
[ "$exec_start" = /usr/bin/fernwick-server ] && [ "$user" = fernwick ] && [ "$workdir" = "$STATE" ] ||
  fail "unexpected unit: ExecStart=$exec_start User=$user WorkingDirectory=$workdir"

echo "== $exec_start as $user in $workdir"
(cd "$workdir" && exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
   setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all $exec_start) \
   >"$work/server.out" 2>"$work/server.err" &
server=$!
for _ in $(seq 100); do
  grep -q 'Server is listening on port :6969' "$work/server.out" && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.err"; fail "the server ended at start"; }
  sleep 0.1
done
grep -q 'Server is listening' "$work/server.out" || fail "the server did not start listening"
[ "$(ps -o user= -p "$server")" = fernwick ] || fail "the server does not run as fernwick"

printf 'register ann secret\nmove 3 4\nexpect-player ann 3 4\nquit\n' >"$work/play"
nsenter -t "$server" -n "$BIN/fernwick-client" --script "$work/play" || fail "the client's session"

echo "== fernwick-admin backup while the server runs"
/usr/bin/fernwick-admin backup "$work/backup.db" --db "$STATE/fernwick.db" || fail "backup"
kill -0 "$server" || fail "the server ended during the backup"
if /usr/bin/fernwick-admin delete ann --yes --db "$STATE/fernwick.db" 2>"$work/refusal"; then
  fail "delete ran beside the server"
fi
grep -q 'in use by a running server' "$work/refusal" || fail "unexpected refusal: $(cat "$work/refusal")"

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || { cat "$work/server.err"; fail "the server exited with $status after SIGTERM"; }

echo "== the player in the backup"
/usr/bin/fernwick-admin list --db "$work/backup.db" | tee "$work/list"
grep -qP '^1\tann\t' "$work/list" || fail "ann is not in the backup"
/usr/bin/fernwick-admin list --db "$STATE/fernwick.db" | grep -qP '^1\tann\t3\t4\tsaved\t' ||
  fail "ann's position was not saved in the store"
[ "$(stat -c %U:%a "$STATE/fernwick.db")" = fernwick:600 ] || fail "the store is not fernwick's alone"

echo "== dpkg -i again, as an upgrade does"
dpkg -i "$deb" >"$work/dpkg-i2.log" 2>&1 || { cat "$work/dpkg-i2.log"; fail "dpkg -i over an installed package"; }
[ "$(id -u fernwick)" = "$uid" ] || fail "the reinstall made the fernwick user anew"
if pgrep -u fernwick >/dev/null; then fail "the reinstall started something as fernwick"; fi
"$BIN/fernwick-admin" list --db "$STATE/fernwick.db" | grep -qP '^1\tann\t' || fail "the reinstall lost ann"

echo "== dpkg -r"
dpkg -r fernwick >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
[ ! -e /usr/bin/fernwick-server ] || fail "dpkg -r left the server"
[ -f "$STATE/fernwick.db" ] || fail "dpkg -r removed the players' data"
"$BIN/fernwick-admin" list --db "$STATE/fernwick.db" | grep -qP '^1\tann\t' || fail "the store lost ann"
echo "package test passed"
