#!/usr/bin/env python3
"""A re-render against a first render: a colourist's second pass.

Usage: rerender.py TOOL [--shots N] [--rounds R] [--strace] [--gen GEN]

TOOL is the Linux program (build/native/torvane2palvo). Each round times two
whole runs of TOOL export.xml on fresh copies of one generated export, in
alternating order:

  first     an upload folder that does not exist yet, as perf/e2e.py runs it
  rerender  an upload folder that already holds an earlier copy of every
            media file: the export converted once (not timed), then its
            media files rendered again into the render folder

Each run must end with exit code 0, every media file in the upload folder
(none left in the render folder, none twice, no file of the tool's own left
there) and one import file. Prints the medians and the median of the
per-round ratios rerender/first. With --strace, one more re-render runs under
strace -f -c, and the file-system calls it made (stat, rename, link, unlink,
open, write, sync and directory reads) are printed per shot.

The exports come from perf/gen.py of the shared folder beside the checkout
(--gen to name another) and are kept, as perf/e2e.py keeps them, under
$TMPDIR/t2p-e2e/. Needs Python 3.9 or later, Linux only.
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_GEN = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "perf", "gen.py"))
UPLOAD = os.path.join("render_output", "PALVO4-UPLOAD")
# What strace -c lists that touches a file system.
FS_CALLS = ("stat", "lstat", "newfstatat", "statx", "access", "faccessat", "faccessat2", "open",
            "openat", "openat2", "rename", "renameat", "renameat2", "link", "linkat", "unlink",
            "unlinkat", "mkdir", "mkdirat", "getdents64", "write", "pwrite64", "writev", "fsync",
            "fdatasync", "sync_file_range", "ftruncate", "flock", "fcntl")


def export(gen, shots):
    with open(gen, "rb") as f:
        tag = hashlib.sha256(f.read()).hexdigest()[:10]
    root = os.path.join(tempfile.gettempdir(), "t2p-e2e")
    data = os.path.join(root, "n%d-%s" % (shots, tag))
    if not os.path.isdir(data):
        tmp = data + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(root, exist_ok=True)
        subprocess.run([sys.executable, gen, str(shots), tmp], check=True, stdout=subprocess.DEVNULL)
        os.rename(tmp, data)
    stubs = os.path.join(root, "stubs")
    os.makedirs(stubs, exist_ok=True)
    stub = os.path.join(stubs, "xdg-open")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(stub, 0o755)
    return root, data, stubs


def media(data):
    with open(os.path.join(data, "files.txt")) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def copy_media(data, d):
    """The render folder's media files, as the export's renders left them."""
    subprocess.run(["cp", "-r", os.path.join(data, "render_output"), d], check=True)


def fresh(data, work):
    d = tempfile.mkdtemp(dir=work)
    for name in ("export.xml", "files.txt"):
        shutil.copy(os.path.join(data, name), d)
    copy_media(data, d)
    return d


def run(cmd, d, env, out_name="stdout.txt"):
    with open(os.path.join(d, out_name), "wb") as out:
        t0 = time.perf_counter()
        code = subprocess.run(cmd, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.PIPE).returncode
        return time.perf_counter() - t0, code


def problem(d, n):
    """What is wrong with the tree a run left, or None."""
    moved = imports = own = 0
    for _, _, names in os.walk(os.path.join(d, UPLOAD)):
        for name in names:
            if name.startswith(".t2p-"):
                own += 1
            elif name.endswith(".xml"):
                imports += 1
            else:
                moved += 1
    left = sum(1 for name in os.listdir(os.path.join(d, "render_output"))
               if os.path.isfile(os.path.join(d, "render_output", name)))
    if moved != n or left != 0 or imports != 1 or own != 0:
        return "%d media files in the upload folder, %d left, %d import files, %d own files" % (
            moved, left, imports, own)
    return None


def prepared_rerender(data, work, tool, env, n):
    """A fresh copy whose upload folder holds an earlier copy of every media file."""
    d = fresh(data, work)
    _, code = run([tool, "export.xml"], d, env)
    if code or problem(d, n):
        sys.exit("the first conversion of a re-render's copy failed (kept in %s)" % d)
    copy_media(data, d)
    return d


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tool")
    ap.add_argument("--shots", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--strace", action="store_true", help="count a re-render's file-system calls")
    ap.add_argument("--gen", default=DEFAULT_GEN)
    a = ap.parse_args()
    tool = os.path.abspath(a.tool)
    root, data, stubs = export(a.gen, a.shots)
    n = len(media(data))
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ.get("PATH", ""))
    work = tempfile.mkdtemp(dir=root, prefix="rerender-")
    walls = {"first": [], "rerender": []}
    ratios = []
    try:
        for r in range(a.rounds):
            times = {}
            for job in (("first", "rerender") if r % 2 == 0 else ("rerender", "first")):
                d = fresh(data, work) if job == "first" else prepared_rerender(data, work, tool, env, n)
                wall, code = run([tool, "export.xml"], d, env)
                why = "exit code %d" % code if code else problem(d, n)
                if why:
                    print("%s run failed: %s (kept in %s)" % (job, why, d))
                    return 1
                times[job] = wall
                walls[job].append(wall)
                shutil.rmtree(d)
            ratios.append(times["rerender"] / times["first"])
        print("%d source shots, %d rounds" % (a.shots, a.rounds))
        print("| run | median s | min s | max s |")
        print("|---|---:|---:|---:|")
        for job, w in walls.items():
            print("| %s | %.4f | %.4f | %.4f |" % (job, statistics.median(w), min(w), max(w)))
        print("rerender/first = %.2f (median of the per-round ratios)" % statistics.median(ratios))
        if a.strace:
            d = prepared_rerender(data, work, tool, env, n)
            log = os.path.join(work, "strace.txt")
            _, code = run(["strace", "-f", "-c", "-o", log, tool, "export.xml"], d, env)
            if code or problem(d, n):
                print("traced re-render failed (kept in %s)" % d)
                return 1
            calls = {}
            with open(log) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5 and parts[-1] in FS_CALLS and parts[3].isdigit():
                        calls[parts[-1]] = int(parts[3])
            total = sum(calls.values())
            print("re-render file-system calls per shot: %.2f (%s)" % (
                total / n, ", ".join("%s %d" % kv for kv in sorted(calls.items(), key=lambda kv: -kv[1]))))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
