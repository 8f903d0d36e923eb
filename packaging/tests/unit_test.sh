#!/bin/bash
# The systemd unit as installed: `systemd-analyze verify` finds nothing
# wrong, and `systemd-analyze security --offline` (no running systemd
# needed) rates its exposure at most MAX_EXPOSURE (on its 0-100 scale, 12 for
# 1.2): a change that loosens the sandbox fails here.
#   unit_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
SRC=$1 BIN=$2
MAX_EXPOSURE=12
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze (Debian's systemd package)"; exit 77; }
systemd-analyze security --help | grep -q -- --offline ||
  { echo "SKIP: this systemd-analyze cannot rate a unit offline"; exit 77; }
work=$(mktemp -d /tmp/fernwick-unit-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Installed for real under a prefix of the test's own, so that the unit's
# ExecStart names an executable that exists.
cmake --install "$BIN" --prefix "$work/prefix" >/dev/null
unit="$work/prefix/lib/systemd/system/fernwick.service"
# The man pages of Documentation= are looked up on the system's MANPATH, not
# in this prefix; man_test.sh checks them.
systemd-analyze verify --man=no "$unit"
systemd-analyze security --offline=yes "$unit" | tail -n 1
systemd-analyze security --offline=yes --threshold="$MAX_EXPOSURE" "$unit" >/dev/null ||
  { echo "FAIL: the unit's exposure is above $MAX_EXPOSURE:"; systemd-analyze security --offline=yes "$unit" | grep -v '✓'; exit 1; }
echo "unit test passed"
