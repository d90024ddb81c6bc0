#!/usr/bin/env bash
# The console client's progress line as a person sees it: a long tree copy run in a real
# terminal (tmux), its one line read off the screen as it changes, Ctrl+C pressed, and the
# cancel's reply and the exit code read back. Then the same client with standard error
# redirected, and with --no-progress, which show no line.
#   check-console-progress.sh BUILD_DIR WINEPREFIX
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
prefix="$2"
work="pi_console_$$"
session="pi_console_$$"
drive="$prefix/drive_c/$work"
client="$build/bin/PluginInstallerClient.exe"
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "${drive:?}"' EXIT

# 8,000 files: a copy of several seconds under Wine, long enough to watch and to stop.
python3 - "$drive/src" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    os.makedirs(f"{root}/d{d}")
    for f in range(80):
        with open(f"{root}/d{d}/f{f}", "w") as out:
            out.write("x" * 2000)
PY

# The screen's lines; the terminal's echo of Ctrl+C ("^C") left out, wherever it lands.
screen() { tmux capture-pane -p -t "$session" | sed 's/\^C//g; /^$/d'; }
# Waits up to 60 s until the screen matches the pattern; prints the matching line.
wait_for() {
  for _ in $(seq 600); do
    if line=$(screen | grep -E -m1 "$1"); then echo "$line"; return 0; fi
    sleep 0.1
  done
  echo "never on the screen: $1" >&2
  screen >&2
  return 1
}

line_pattern='[0-9]+/8000 files +[0-9]+% +[0-9.]+/15\.3 MiB +[0-9]+% +[0-9.]+ MiB/s +[0-9]+:[0-9]{2}'
tmux new-session -d -s "$session" -x 160 -y 20 \
  "bash '$root/scripts/wine-run.sh' '$prefix' '$client' 'Copy C:\\$work\\src C:\\$work\\dst'; echo EXIT=\$?; sleep 600"
first=$(wait_for "$line_pattern")
# The line is rewritten in place: wait until it says something else.
for _ in $(seq 600); do
  now=$(screen | grep -E -m1 "$line_pattern" || true)
  [ -n "$now" ] && [ "$now" != "$first" ] && break
  sleep 0.1
done
[ "$now" != "$first" ] || { echo "the progress line never changed: $first" >&2; exit 1; }
tmux send-keys -t "$session" C-c
wait_for '^EXIT=' >/dev/null
out=$(screen)
grep -qxF '< FAILURE:  errCode 1223 from attempted copy' <<<"$out" || { echo "no cancel reply:" >&2; echo "$out" >&2; exit 1; }
grep -qxF 'helper exit code 0' <<<"$out" || { echo "the helper's exit is missing:" >&2; echo "$out" >&2; exit 1; }
grep -qxF 'EXIT=3' <<<"$out" || { echo "the exit code is not 3:" >&2; echo "$out" >&2; exit 1; }
[ "$(grep -cE "$line_pattern" <<<"$out")" = 1 ] || { echo "more than one progress line:" >&2; echo "$out" >&2; exit 1; }
tmux kill-session -t "$session"
copied=$(find "$drive/dst" -type f | wc -l)
[ "$copied" -lt 8000 ] || { echo "the copy was not stopped" >&2; exit 1; }
find "$drive/dst" -type f -size -2000c | grep -q . && { echo "a torn file was left" >&2; exit 1; }

# Redirected, or told not to: no line, in a terminal too.
rm -rf "${drive:?}/dst" "${drive:?}/d2"
bash "$root/scripts/wine-run.sh" "$prefix" "$client" "Copy C:\\$work\\src C:\\$work\\d2" >"$drive/out.txt" 2>"$drive/err.txt"
if grep -q 'files' "$drive/err.txt"; then echo "a progress line went to a redirected standard error" >&2; exit 1; fi
grep -q '^< SUCCEEDED' "$drive/out.txt" || { echo "the redirected copy failed:" >&2; cat "$drive/out.txt" >&2; exit 1; }
tmux new-session -d -s "$session" -x 160 -y 20 \
  "bash '$root/scripts/wine-run.sh' '$prefix' '$client' --no-progress 'DeleteDirectory C:\\$work\\d2'; echo EXIT=\$?; sleep 600"
wait_for '^EXIT=' >/dev/null
out=$(screen)
if grep -qE 'files' <<<"$out"; then echo "--no-progress showed a line:" >&2; echo "$out" >&2; exit 1; fi
grep -qxF 'EXIT=0' <<<"$out" || { echo "the delete failed:" >&2; echo "$out" >&2; exit 1; }

# Ctrl+C while the client waits for its next request: it ends at once (130), without waiting for
# another line to take along.
tmux kill-session -t "$session" 2>/dev/null || true
# Its requests come through a pipe that the script holds open, so that each arrives whole and the
# client then waits for the next; Ctrl+C still comes from its terminal.
mkfifo "$drive/requests"
tmux new-session -d -s "$session" -x 160 -y 20 \
  "bash '$root/scripts/wine-run.sh' '$prefix' '$client' <'$drive/requests'; echo EXIT=\$?; sleep 600"
exec 3>"$drive/requests"
printf 'CreateDirectory C:\\%s\\first\r\n' "$work" >&3
wait_for '^< SUCCEEDED' >/dev/null
tmux send-keys -t "$session" C-c
wait_for '^EXIT=' >/dev/null
out=$(screen)
grep -qxF 'EXIT=130' <<<"$out" || { echo "Ctrl+C between requests did not end the client with 130:" >&2; echo "$out" >&2; exit 1; }
[ -d "$drive/first" ] || { echo "the request before Ctrl+C was not served" >&2; exit 1; }
exec 3>&-
tmux kill-session -t "$session"
echo "console progress: the line, its updates, Ctrl+C's cancel (exit 3), Ctrl+C between requests (130); none when redirected or turned off"
