#!/bin/bash
# `make install` with DESTDIR and PREFIX: exactly the files it should put
# there (the web root is whatever web/ holds), and the systemd unit naming
# the installed server, under <prefix>/lib/systemd/system or, for the prefix
# /usr, /lib/systemd/system.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=$1 BIN=$2
work=$(mktemp -d /tmp/fernwick-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# prefix, where the unit goes
for case in "/usr/local /usr/local/lib/systemd/system" "/opt/fernwick /opt/fernwick/lib/systemd/system" \
            "/usr /lib/systemd/system"; do
  read -r prefix unit_dir <<<"$case"
  echo "== make install PREFIX=$prefix"
  dest="$work/dest${prefix//\//_}"
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$SRC" install BUILD="$BIN" PREFIX="$prefix" DESTDIR="$dest" >"$work/make.log" 2>&1 ||
    { cat "$work/make.log"; fail "make install"; }

  {
    for f in bin/fernwick-server bin/fernwick-client bin/fernwick-bench bin/fernwick-admin \
             share/fernwick/actions.proto share/doc/fernwick/README.md share/doc/fernwick/vectors/frames.txt \
             share/man/man1/fernwick-client.1 share/man/man1/fernwick-bench.1 \
             share/man/man8/fernwick-server.8 share/man/man8/fernwick-admin.8; do
      echo "$prefix/$f"
    done
    for f in "$SRC"/docs/*.md; do echo "$prefix/share/doc/fernwick/${f##*/}"; done
    if [ -d "$SRC/web" ]; then
      (cd "$SRC/web" && find . -type f ! -name CMakeLists.txt | sed "s|^\./|$prefix/share/fernwick/|")
    fi
    if [ -f "$SRC/node_modules/protobufjs/dist/protobuf.js" ]; then echo "$prefix/share/fernwick/vendor/protobuf.js"; fi
    echo "$unit_dir/fernwick.service"
  } | sort >"$work/expected"
  (cd "$dest" && find . -type f | sed 's|^\.||' | sort) >"$work/installed"
  diff -u "$work/expected" "$work/installed" || fail "make install PREFIX=$prefix put other files (+) or lacked some (-)"

  for b in fernwick-server fernwick-client fernwick-bench fernwick-admin; do
    [ -x "$dest$prefix/bin/$b" ] || fail "$b is not executable"
  done
  [ "$(sed -n 's/^ExecStart=//p' "$dest$unit_dir/fernwick.service")" = "$prefix/bin/fernwick-server" ] ||
    fail "the unit does not run $prefix/bin/fernwick-server"
  ! grep -qE '@[A-Z_]+@' "$dest$unit_dir/fernwick.service" || fail "a placeholder left in the unit"
done
echo "install test passed"
