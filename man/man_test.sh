#!/bin/bash
# Each manual page of man/ formats without a warning, and every program that
# `make install` puts in bin/ has one.
#   man_test.sh SOURCE_DIR
set -euo pipefail
SRC=$1
command -v man >/dev/null || { echo "SKIP: no man (Debian's man-db)"; exit 77; }
status=0
for page in "$SRC"/man/*.[18]; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: ${page##*/}:"; echo "$warnings"; status=1
  fi
  name=$(basename "$page"); name=${name%.*}
  LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | grep -q "^NAME" || { echo "FAIL: $name has no NAME section"; status=1; }
done
for program in fernwick-server fernwick-client fernwick-bench fernwick-admin; do
  ls "$SRC"/man/"$program".[18] >/dev/null 2>&1 || { echo "FAIL: no manual page for $program"; status=1; }
done
exit $status
