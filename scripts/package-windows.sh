#!/usr/bin/env bash
# Builds the Windows preset (release) and writes dist/ostrelo-windows-x64.zip: the two
# executables, the data files the service reads beside them (OCR models and runtime when
# the Windows build has them; the speech recognition DLLs of
# `scripts/install-asr.sh --windows` when they are there) and README-Windows.txt for
# users. The zip is reproducible: fixed order, times and permissions.
#
# OSTRELO_PACKAGE_FROM=FOLDER packs the files of another folder of built executables
# instead of building.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${OSTRELO_PACKAGE_FROM:-}" ]; then
  scripts/build-windows.sh
fi
built="${OSTRELO_PACKAGE_FROM:-build/windows}"
asr_dlls="build/asr-windows"
output="dist/ostrelo-windows-x64.zip"

for executable in OstreloService.exe ostrelo-console.exe; do
  if [ ! -f "$built/$executable" ]; then
    echo "$built/$executable is missing: the Windows build did not link it" >&2
    exit 1
  fi
done

# The time of every entry: the last commit's, so that the same sources give the same zip.
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}"
export SOURCE_DATE_EPOCH

mkdir -p dist
python3 - "$built" "$asr_dlls" "$output" <<'PY'
import os, sys, zipfile

built, asr_dlls, output = sys.argv[1:4]
entries = []  # (name in the zip, bytes, executable)

def add_file(name, path, executable=False):
    with open(path, "rb") as f:
        entries.append((name, f.read(), executable))

for executable in ("OstreloService.exe", "ostrelo-console.exe"):
    add_file(executable, os.path.join(built, executable), True)
# Libraries the service loads beside itself (the OCR runtime), and the speech
# recognition component.
for folder in (built, asr_dlls):
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.lower().endswith(".dll"):
                add_file(name, os.path.join(folder, name), True)
models = os.path.join(built, "ocr-models")
if os.path.isdir(models):
    for name in sorted(os.listdir(models)):
        add_file("ocr-models/" + name, os.path.join(models, name))
# The text for users, as Notepad reads it best: UTF-8 with a byte-order mark, CR LF.
with open("packaging/README-Windows.txt", encoding="utf-8") as f:
    text = f.read().replace("\r\n", "\n").replace("\n", "\r\n")
entries.append(("README-Windows.txt", b"\xef\xbb\xbf" + text.encode("utf-8"), False))

# Zip times are local calendar times with two-second steps, from 1980 on.
import time
stamp = max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800)
date_time = time.gmtime(stamp)[:6]
folder = "Ostrelo/"
partial = output + ".part"
with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    names = sorted({name.rsplit("/", 1)[0] + "/" for name, _, _ in entries if "/" in name})
    for name in [""] + names:
        info = zipfile.ZipInfo(folder + name, date_time)
        info.external_attr = (0o40755 << 16) | 0x10
        info.create_system = 3
        archive.writestr(info, b"")
    for name, data, executable in sorted(entries):
        info = zipfile.ZipInfo(folder + name, date_time)
        info.external_attr = (0o100755 if executable else 0o100644) << 16
        info.create_system = 3
        info.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(info, data, compresslevel=9)
os.replace(partial, output)
PY
echo "wrote $output ($(stat -c %s "$output") bytes)"
