#!/usr/bin/env bash
# The main job: the console client starts the helper under Wine and has it serve a sample
# session (copy, move, delete, create, delete a tree, set Path), printing every reply and the
# helper's trace lines; then both registry modes run, the audit before and after the repair.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null

bin="$PWD/build/wine/bin"
prefix="$PWD/build/wine/demo-prefix"
scripts/wine-prefix.sh up "$prefix"
trap 'scripts/wine-prefix.sh down "$prefix"' EXIT
run() { scripts/wine-run.sh "$prefix" "$@"; }

# A small sample tree on the prefix's C: drive.
demo="$prefix/drive_c/demo"
rm -rf "$demo"
mkdir -p "$demo/src/docs/deep" "$demo/src/.cache"
echo "alpha" > "$demo/src/a.txt"
echo "notes" > "$demo/src/docs/notes.txt"
echo "deep" > "$demo/src/docs/deep/d.txt"
echo "dot file, copied" > "$demo/src/.profile"
echo "in a dot-directory, not copied" > "$demo/src/.cache/skip.txt"

show() { echo "--- $1"; (cd "$demo" && find . -mindepth 1 | sort | sed 's/^/    /'); }
show "before"

echo
echo "=== pipe session (PluginInstallerClient --trace) ==="
echo "(under Wine nothing elevates: the helper is started plainly, and the client's check that only"
echo " administrators can change the helper's folder, which guards an elevated start, is off)"
run "$bin/PluginInstallerClient.exe" --trace \
  'Copy C:\demo\src "C:\demo\copy of src"' \
  'Move "C:\demo\copy of src\a.txt" C:\demo\moved.txt' \
  'Delete C:\demo\moved.txt' \
  'CreateDirectory C:\demo\new' \
  'CreateDirectory C:\demo\new' \
  'Copy C:\demo\missing C:\demo\x' \
  'DeleteDirectory "C:\demo\copy of src\docs"' \
  'SetPathEnvVar "C:\windows\system32;C:\windows;C:\Tools"' \
  'Bogus request'
echo
show "after"

echo
echo "--- Path in the prefix's registry"
run reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment' /v Path | tr -d '\r' | grep -i path

echo
echo "=== registry modes ==="
for mode in -checkRegistry -fixRegistry -checkRegistry; do
  echo "--- TarnwickPluginInstaller.exe $mode"
  run "$bin/PluginInstallerClient.exe" --args "$mode"
done
echo "(The second audit still finds problems, and that is the repair working as it is meant to: the"
echo " audit passes a key only when every entry of its access list grants full access, and the repair"
echo " adds full access for Everyone but leaves the key's other, narrower entries as they are. The"
echo " repair's own exit code is always 1.)"
