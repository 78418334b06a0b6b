#!/usr/bin/env bash
# Checks what the Windows executables say about themselves, from their headers and
# their resource section: the Windows they need (subsystem and system version 10.0), the
# resources (icon, version information, application manifest) with the manifest's
# settings and the version of the sources, and no folder of the machine that built them.
# Usage: scripts/check-windows-executables.sh [FOLDER]   (default build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."

folder="${1:-build/windows}"
objdump=x86_64-w64-mingw32-objdump
version=$(sed -n 's/^project(ostrelo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
failed=0

fail() {
  echo "$1: $2" >&2
  failed=1
}

check() {
  local exe="$1" headers text
  headers=$("$objdump" -p "$exe")
  for field in MajorSubsystemVersion:10 MinorSubsystemVersion:0 MajorOSystemVersion:10 MinorOSystemVersion:0; do
    grep -Eq "^${field%%:*}[[:space:]]+${field#*:}\$" <<<"$headers" || fail "$exe" "${field%%:*} is not ${field#*:}"
  done
  # The types of the resource directory's first level: 3 icon, 14 icon group, 16 version, 24 manifest.
  for type in 000003 00000e 000010 000018; do
    grep -Eq "^[0-9a-f]{3}   Entry: ID: 0x$type," <<<"$headers" || fail "$exe" "no resource of type 0x$type"
  done
  text=$(strings -a "$exe")
  for setting in '<activeCodePage[^>]*>UTF-8</activeCodePage>' '<longPathAware[^>]*>true</longPathAware>' \
                 'level="asInvoker"' '<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"/>'; do
    grep -Eq "$setting" <<<"$text" || fail "$exe" "the manifest lacks $setting"
  done
  if grep -Eq "/usr/|$PWD|/home/|/root/" <<<"$text"; then
    fail "$exe" "names a folder of the build machine: $(grep -Em1 "/usr/|$PWD|/home/|/root/" <<<"$text")"
  fi
  python3 - "$exe" "$version" "$(basename "$exe" .exe)" <<'PY' || failed=1
import sys
exe, version, name = sys.argv[1:4]
data = open(exe, "rb").read()
def value(key):
    # A version string: its key in UTF-16, padding to 32 bits, then the value.
    at = data.find((key + "\0").encode("utf-16-le"))
    if at < 0:
        return None
    at += len(key) * 2 + 2
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = data.find(b"\0\0", at)
    while end >= 0 and (end - at) % 2:
        end = data.find(b"\0\0", end + 1)
    return data[at:end].decode("utf-16-le")
expected = {"ProductName": "Ostrelo", "ProductVersion": version, "FileVersion": version,
            "OriginalFilename": name + ".exe"}
ok = True
for key, want in expected.items():
    got = value(key)
    if got != want:
        print(f"{exe}: {key} is {got!r}, not {want!r}", file=sys.stderr)
        ok = False
if not value("FileDescription"):
    print(f"{exe}: no FileDescription", file=sys.stderr)
    ok = False
sys.exit(0 if ok else 1)
PY
}

for executable in OstreloService.exe ostrelo-console.exe; do
  if [ -f "$folder/$executable" ]; then check "$folder/$executable"; fi
done
exit "$failed"
