#!/usr/bin/env bash
# A temporary directory on a full disk: the unpacking fails with its message
# and status 2, and removes what it wrote, so the disk is as empty as
# before. The disk is a small tmpfs, which takes root to mount; without
# that the test is skipped (status 77).
#   full_disk_test.sh WINE_RUN STATUS_LAUNCHER PROBE_APP LARGE_APP
set -u
WINE_RUN="$1"
LAUNCHER="$2"
PROBE_APP="$3"
LARGE_APP="$4"
WORK="$(mktemp -d)"
DISK="$WORK/disk"
mkdir -p "$DISK"
if ! mount -t tmpfs -o size=64k tmpfs "$DISK" 2>/dev/null; then
  rm -rf "$WORK"
  echo "skipped: a small tmpfs cannot be mounted here (it takes root)"
  exit 77
fi
trap 'umount "$DISK"; rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DISK_WINDOWS="$("$WINE_RUN" winepath.exe -w "$DISK" 2>/dev/null | tr -d '\r')"
message="Error, couldn't unpack file to target path. ([Error 112] "

# SIZE APP WHERE: the disk's size, and where the unpacking runs out of room.
while read -r size app where; do
  mount -o remount,size="$size" "$DISK"
  out="$WORK/$size.out"
  "$WINE_RUN" "$LAUNCHER" --temp "$DISK_WINDOWS" "$("$WINE_RUN" winepath.exe -w "$app" 2>/dev/null | tr -d '\r')" \
    "full-disk" >"$out" 2>&1 </dev/null
  status="$(sed -n 's/^status=//p' "$out" | tr -d '\r')"
  [ "$status" = 0x00000002 ] || fail "$size ($where): status '$status', not 2"
  grep -qF "$message" "$out" || fail "$size ($where): no disk-full message: $(head -c 300 "$out")"
  grep -q '^pid=' "$out" && fail "$size ($where): the application ran"
  left="$(ls -A "$DISK")"
  [ -z "$left" ] || fail "$size ($where): left $left"
  used="$(df --output=used -k "$DISK" | tail -n1 | tr -d ' ')"
  [ "$used" = 0 ] || fail "$size ($where): ${used} KiB still in use"
  echo "$size ($where): status $status, disk empty again"
done <<CASES
128k $PROBE_APP the-main-DLL
1m $LARGE_APP the-first-data-file
40m $LARGE_APP the-second-data-file
CASES

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "full disk: all cases passed"
