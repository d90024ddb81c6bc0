#!/usr/bin/env python3
"""Turns the samples that scripts/bench.sh collected into a table, a JSON file and a chart.

usage: report.py SAMPLES OUT_DIR [--machine TEXT]
SAMPLES holds one "NAME VALUE" line per measurement. Every figure is the median of its samples,
with their min and max; ratios are taken between medians.
"""
import argparse
import json
import os
import statistics
import subprocess
from collections import OrderedDict

parser = argparse.ArgumentParser()
parser.add_argument("samples")
parser.add_argument("out")
parser.add_argument("--machine", default="")
args = parser.parse_args()

samples = OrderedDict()
with open(args.samples) as f:
    for line in f:
        parts = line.split()
        if len(parts) == 2:
            samples.setdefault(parts[0], []).append(float(parts[1]))


def stats(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


# Memory: the growth across the 100,000 requests of each run.
memory_runs = len(samples.get("memory.after_handles", []))
for what in ("peak_working_set", "working_set", "private_bytes", "pagefile", "handles", "listed_handles"):
    before, after = samples.get(f"memory.before_{what}", []), samples.get(f"memory.after_{what}", [])
    if before and after:
        samples[f"memory.growth_{what}"] = [a - b for a, b in zip(after, before)]
# Wine leaves PrivateUsage at 0 and GetProcessHandleCount at 0 for another process; then the
# private bytes are its PagefileUsage (the same commit charge on Windows) and the handles come
# from the system's handle table.
def with_fallback(primary, fallback):
    p, q = samples.get(primary, []), samples.get(fallback, [])
    return (p, primary) if p and any(p) else (q, fallback)


figures = OrderedDict((name, stats(values)) for name, values in samples.items())


def med(name):
    return figures[name]["median"] if name in figures else None


def ratio(a, b):
    x, y = med(a), med(b)
    return x / y if x is not None and y else None


ratios = OrderedDict()
goals = []



def add_ratio(key, a, b, goal=None, label=""):
    r = ratio(a, b)
    ratios[key] = r
    if goal is not None:
        op, limit = goal
        met = r is not None and (r <= limit if op == "<=" else r < limit)
        goals.append({"goal": label or key, "value": r, "limit": f"{op} {limit}", "met": met})


add_ratio("rt.unrecognized/echo", "rt.helper_unrecognized.us", "rt.echo.us", ("<=", 1.10), "round trip, Unrecognized / echo")
add_ratio("rt.delete_missing/echo", "rt.helper_delete_missing.us", "rt.echo.us", ("<=", 1.10), "round trip, Delete missing / echo")
for tree, limit in (("T1", 1.1), ("T2", 1.1)):
    add_ratio(f"install_{tree}.fresh/copy", f"install_{tree}.fresh.s", f"copy_{tree}.helper_progress_request.s",
              ("<=", limit), f"install {tree} into an empty target / Copy")
add_ratio("install_T1.unchanged/copy", "install_T1.unchanged.s", "copy_T1.helper_progress_request.s", ("<=", 0.2),
          "install T1 again, nothing changed / Copy")
add_ratio("install_T1.changed1/copy", "install_T1.changed1.s", "copy_T1.helper_progress_request.s", ("<=", 0.25),
          "install T1 again, 1% changed / Copy")
for tree, limit in (("T1", 1.25), ("T2", 1.5)):
    add_ratio(f"install_{tree}.manifest/copy", f"install_{tree}.manifest.s", f"copy_{tree}.helper_progress_request.s",
              ("<=", limit), f"install {tree} with a manifest / Copy")
for tree in ("T1", "T2"):
    for peer in ("xcopy", "shell"):
        goal = ("<=", 0.5) if (tree, peer) == ("T1", "xcopy") else ("<", 1.0)
        add_ratio(f"copy_{tree}.helper/{peer}", f"copy_{tree}.helper.s", f"copy_{tree}.{peer}.s", goal,
                  f"copy {tree}, helper / {'xcopy' if peer == 'xcopy' else 'FO_COPY'}")
    add_ratio(f"copy_{tree}.helper/cp", f"copy_{tree}.helper.s", f"copy_{tree}.cp.s",
              ("<=", 1.2) if tree == "T2" else None, f"copy {tree}, helper / cp -r")
    if tree == "T1":
        add_ratio(f"copy_{tree}.helper_request/cp", f"copy_{tree}.helper_request.s", f"copy_{tree}.cp.s")
for tree in ("T1", "T2"):
    add_ratio(f"copy_{tree}.progress/plain", f"copy_{tree}.helper_progress_request.s", f"copy_{tree}.helper_request.s",
              ("<=", 1.03), f"copy {tree}, with progress / without (request only)")
for tree, goal in (("T1", 1.05), ("T2", 1.15)):
    add_ratio(f"copy_{tree}.helper_request/threads4", f"copy_{tree}.helper_request.s", f"copy_{tree}.threads4.s",
              ("<=", goal), f"copy {tree}, helper request / CopyFileW on 4 threads")
add_ratio("copy_T2.helper_request/cp", "copy_T2.helper_request.s", "copy_T2.cp.s", ("<=", 0.6),
          "copy T2, helper request / cp -r")
add_ratio("delete_T1.helper/rmdir", "delete_T1.helper.s", "delete_T1.rmdir.s", ("<=", 0.25),
          "delete T1, helper / rmdir /s /q")
add_ratio("delete_T1.helper/rm", "delete_T1.helper.s", "delete_T1.rm.s", ("<=", 2.0), "delete T1, helper / rm -rf")
add_ratio("delete_T1.helper/walk", "delete_T1.helper.s", "delete_T1.walk.s")
add_ratio("delete_T1.helper_request/rm", "delete_T1.helper_request.s", "delete_T1.rm.s", ("<=", 1.1),
          "delete T1, helper request / rm -rf")
for n in (1, 4):
    add_ratio(f"delete_T1.helper_request/threads{n}", "delete_T1.helper_request.s", f"delete_T1.threads{n}.s")
add_ratio("delete_T1.threads4/threads1", "delete_T1.threads4.s", "delete_T1.threads1.s")
add_ratio("delete_T1.threads1/rm", "delete_T1.threads1.s", "delete_T1.rm.s")
add_ratio("startup.helper/trivial", "startup.helper.ms", "startup.trivial.ms", ("<=", 1.2), "start-up, helper / trivial GUI")
# Attribution: how much of each gap the platform's own calls account for.
add_ratio("rt.delete_missing-echo_us", "rt.helper_delete_missing.us", "rt.echo.us")
ratios["rt.delete_missing-echo_us"] = (med("rt.helper_delete_missing.us") or 0) - (med("rt.echo.us") or 0)
add_ratio("copy_T2.helper_request/copyfiles", "copy_T2.helper_request.s", "copy_T2.copyfiles.s")
add_ratio("startup.helper/trivial_shell32", "startup.helper.ms", "startup.trivial_shell32.ms")
add_ratio("startup.trivial_shcore/trivial", "startup.trivial_shcore.ms", "startup.trivial.ms")

private_growth, private_source = with_fallback("memory.growth_private_bytes", "memory.growth_pagefile")
handle_growth, handle_source = with_fallback("memory.growth_handles", "memory.growth_listed_handles")
private_before, _ = with_fallback("memory.before_private_bytes", "memory.before_pagefile")
handles_before, _ = with_fallback("memory.before_handles", "memory.before_listed_handles")
if memory_runs:
    peak = max(samples["memory.growth_peak_working_set"])
    goals.append({"goal": "peak working set growth over 100,000 requests (worst run)", "value": peak,
                  "limit": "<= 65536 bytes", "met": peak <= 65536})
    goals.append({"goal": f"private bytes growth (worst run; {private_source.split('_', 1)[1]})",
                  "value": max(private_growth), "limit": "<= 65536 bytes", "met": max(private_growth) <= 65536})
    goals.append({"goal": f"handle growth (worst run; {handle_source.split('_', 1)[1]})", "value": max(handle_growth),
                  "limit": "== 0", "met": max(handle_growth) == 0})

# ---- the table ----
ROWS = [
    ("Round trip (20,000 requests)", None, None),
    ("  helper, \"Bench\" (Unrecognized)", "rt.helper_unrecognized.us", "us"),
    ("  helper, \"Delete\" of a missing file", "rt.helper_delete_missing.us", "us"),
    ("  echo server, same pipe", "rt.echo.us", "us"),
    ("  GetFileAttributesW + DeleteFileW, missing", "rt.platform_delete_missing.us", "us"),
    ("Copy T1 (5,000 x 4 KiB, 250 dirs)", None, None),
    ("  helper \"Copy\", whole process", "copy_T1.helper.s", "s"),
    ("  helper \"Copy\", request only", "copy_T1.helper_request.s", "s"),
    ("  helper \"Copy\", request only, with progress", "copy_T1.helper_progress_request.s", "s"),
    ("  xcopy /E /I /H /Y", "copy_T1.xcopy.s", "s"),
    ("  SHFileOperationW FO_COPY", "copy_T1.shell.s", "s"),
    ("  cp -r (native)", "copy_T1.cp.s", "s"),
    ("  reference: walk, then CopyFileW on 1 thread", "copy_T1.threads1.s", "s"),
    ("  reference: walk, then CopyFileW on 2 threads", "copy_T1.threads2.s", "s"),
    ("  reference: walk, then CopyFileW on 4 threads", "copy_T1.threads4.s", "s"),
    ("  reference: walk, then CopyFileW on 8 threads", "copy_T1.threads8.s", "s"),
    ("Copy T2 (16 x 16 MiB)", None, None),
    ("  helper \"Copy\", whole process", "copy_T2.helper.s", "s"),
    ("  helper \"Copy\", request only", "copy_T2.helper_request.s", "s"),
    ("  helper \"Copy\", request only, with progress", "copy_T2.helper_progress_request.s", "s"),
    ("  xcopy /E /I /H /Y", "copy_T2.xcopy.s", "s"),
    ("  SHFileOperationW FO_COPY", "copy_T2.shell.s", "s"),
    ("  cp -r (native)", "copy_T2.cp.s", "s"),
    ("  reference: walk, then CopyFileW on 1 thread", "copy_T2.threads1.s", "s"),
    ("  reference: walk, then CopyFileW on 2 threads", "copy_T2.threads2.s", "s"),
    ("  reference: walk, then CopyFileW on 4 threads", "copy_T2.threads4.s", "s"),
    ("  reference: walk, then CopyFileW on 8 threads", "copy_T2.threads8.s", "s"),
    ("  CopyFileW x 16 alone, in process", "copy_T2.copyfiles.s", "s"),
    ("Install, one request in an extended session", None, None),
    ("  T1 into an empty target", "install_T1.fresh.s", "s"),
    ("  T1 again, nothing changed", "install_T1.unchanged.s", "s"),
    ("  T1 again, 1% of its files changed", "install_T1.changed1.s", "s"),
    ("  T1 into an empty target, with a manifest", "install_T1.manifest.s", "s"),
    ("  T2 into an empty target", "install_T2.fresh.s", "s"),
    ("  T2 into an empty target, with a manifest", "install_T2.manifest.s", "s"),
    ("  peak working set, 5,000 files", "install_memory.5000.peak_working_set", "B"),
    ("  peak working set, 50,000 files", "install_memory.50000.peak_working_set", "B"),
    ("Delete T1", None, None),
    ("  helper \"DeleteDirectory\", whole process", "delete_T1.helper.s", "s"),
    ("  helper \"DeleteDirectory\", request only", "delete_T1.helper_request.s", "s"),
    ("  cmd /c rmdir /s /q", "delete_T1.rmdir.s", "s"),
    ("  rm -rf (native)", "delete_T1.rm.s", "s"),
    ("  plain walk by hand on paths, one process", "delete_T1.walk.s", "s"),
    ("  reference: walk, then DeleteFileW on 1 thread", "delete_T1.threads1.s", "s"),
    ("  reference: walk, then DeleteFileW on 4 threads", "delete_T1.threads4.s", "s"),
    ("Cancel of a T1 copy at its first progress message (50)", None, None),
    ("  from the cancel's write to the reply", "cancel.ms", "ms"),
    ("Start-up, process start to pipe open", None, None),
    ("  helper", "startup.helper.ms", "ms"),
    ("  trivial GUI, same pipe", "startup.trivial.ms", "ms"),
    ("  trivial GUI + LoadLibrary(shell32)", "startup.trivial_shell32.ms", "ms"),
    ("  trivial GUI + CommandLineToArgvW of shcore", "startup.trivial_shcore.ms", "ms"),
    ("  the helper's calls before its pipe, alone", "startup.platform_calls.ms", "ms"),
    ("Memory and handles (helper)", None, None),
    ("  peak working set, before", "memory.before_peak_working_set", "B"),
    ("  peak working set growth", "memory.growth_peak_working_set", "B"),
    ("  PrivateUsage, before", "memory.before_private_bytes", "B"),
    ("  PagefileUsage, before", "memory.before_pagefile", "B"),
    ("  private bytes growth (" + private_source.split("_", 1)[1] + ")", private_source, "B"),
    ("  GetProcessHandleCount, before", "memory.before_handles", ""),
    ("  handles in the system table, before", "memory.before_listed_handles", ""),
    ("  handle growth (" + handle_source.split("_", 1)[1] + ")", handle_source, ""),
    ("  exe size, helper", "exe.bytes", "B"),
    ("  exe size, trivial GUI", "exe.trivial_bytes", "B"),
]


def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 1000 or x == int(x):
        return f"{x:,.0f}"
    return f"{x:.3f}" if abs(x) < 10 else f"{x:.1f}"


lines = []
if args.machine:
    lines.append(f"Machine: {args.machine}")
lines.append(f"{'':44} {'median':>12} {'min':>12} {'max':>12}  unit")
for label, key, unit in ROWS:
    if key is None:
        lines.append(label)
        continue
    f = figures.get(key)
    if f is None:
        continue
    lines.append(f"{label:44} {fmt(f['median']):>12} {fmt(f['min']):>12} {fmt(f['max']):>12}  {unit}")
lines.append("")
lines.append("Ratios of medians")
for key, r in ratios.items():
    lines.append(f"  {key:42} {('-' if r is None else f'{r:.3f}'):>12}")
lines.append("")
lines.append("Goals")
for g in goals:
    v = g["value"]
    shown = "-" if v is None else (f"{v:.3f}" if isinstance(v, float) and abs(v) < 100 else fmt(v))
    lines.append(f"  {g['goal']:62} {shown:>10}  {g['limit']:>16}  {'met' if g['met'] else 'MISSED'}")
table = "\n".join(lines)
print(table)

os.makedirs(args.out, exist_ok=True)
with open(os.path.join(args.out, "results.txt"), "w") as f:
    f.write(table + "\n")
with open(os.path.join(args.out, "results.json"), "w") as f:
    json.dump({"machine": args.machine, "figures": figures, "ratios": ratios, "goals": goals,
               "samples": samples}, f, indent=2)

# ---- the chart: one panel per measurement, bars at the median, whiskers from min to max ----
PANELS = [
    ("Round trip (us)", [("helper Bench", "rt.helper_unrecognized.us"), ("helper Delete", "rt.helper_delete_missing.us"),
                         ("echo", "rt.echo.us")]),
    ("Copy T1 (s)", [("helper", "copy_T1.helper.s"), ("xcopy", "copy_T1.xcopy.s"), ("FO_COPY", "copy_T1.shell.s"),
                     ("cp -r", "copy_T1.cp.s")]),
    ("Copy T2 (s)", [("helper", "copy_T2.helper.s"), ("xcopy", "copy_T2.xcopy.s"), ("FO_COPY", "copy_T2.shell.s"),
                     ("cp -r", "copy_T2.cp.s"), ("CopyFileW", "copy_T2.copyfiles.s")]),
    ("Delete T1 (s)", [("helper", "delete_T1.helper.s"), ("rmdir /s", "delete_T1.rmdir.s"), ("rm -rf", "delete_T1.rm.s"),
                       ("walk by hand", "delete_T1.walk.s"), ("DeleteFileW x4", "delete_T1.threads4.s")]),
    ("Start-up to pipe open (ms)", [("helper", "startup.helper.ms"), ("trivial", "startup.trivial.ms"),
                                    ("trivial+shell32", "startup.trivial_shell32.ms"),
                                    ("trivial+shcore", "startup.trivial_shcore.ms")]),
]
script = ["set style fill solid 0.6 border -1", "set boxwidth 0.6", "set yrange [0:*]", "set grid ytics",
          "set xtics nomirror rotate by -30", "unset key", "set tmargin 4", "set bmargin 5",
          "set termoption noenhanced",
          f"set multiplot layout 1,{len(PANELS)} title \"TarnwickPluginInstaller under Wine: median, whiskers min-max"
          + (f"\\n{args.machine}" if args.machine else "") + "\""]
for i, (title, bars) in enumerate(PANELS):
    block = [f"$d{i} << EOD"]
    for n, (label, key) in enumerate(bars):
        f = figures.get(key)
        if f:
            block.append(f"{n} \"{label}\" {f['median']} {f['min']} {f['max']}")
    block.append("EOD")
    script += block
    script += [f"set title \"{title}\"", "set xrange [-0.6:" + str(len(bars) - 0.4) + "]",
               f"plot $d{i} using 1:3:xtic(2) with boxes lc rgb '#4a7ab0', $d{i} using 1:3:4:5 with yerrorbars lc rgb '#202020' pt 0"]
script.append("unset multiplot")
for terminal, name in (("svg size 1600,460 dynamic font 'sans,11' background '#ffffff'", "chart.svg"),
                       ("pngcairo size 1600,460 font 'sans,10' background '#ffffff'", "chart.png")):
    head = [f"set terminal {terminal}", f"set output '{os.path.join(args.out, name)}'"]
    subprocess.run(["gnuplot"], input="\n".join(head + script) + "\n", text=True, check=True)
print(f"\nWrote {os.path.join(args.out, 'results.json')}, results.txt, chart.svg and chart.png")
