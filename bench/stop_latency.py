#!/usr/bin/env python3
"""How soon a run ends once the operator asks it to stop, stage by stage.

Usage: stop_latency.py TOOL [--shots N] [--delay-us U] [--write-delay-us W]
                       [--read-shots R] [--after S] [--timeout T] [--keep]

TOOL is the Linux program (build/native/torvane2palvo). Each stage runs it
on a fresh copy of a generated export, under strace, which slows the file
system: every stat, open, rename, unlink, link, sync and directory read
waits U microseconds more on its way back (-e inject=...:delay_exit=U), every
write W. The run's standard error is no terminal, so it shows no progress;
the trace, read as it comes through a pipe, tells when a stage has begun:

  reading    the export opened (an export of R source shots, no media files)
  checking   the first look at a media file in its render folder
  moving     the first rename of a media file into the upload folder
  writing    the first write to the temporary import file (.t2p-* in the
             upload folder, not the journal); the stop goes at once
  recovery   an earlier run killed (SIGKILL) halfway through its moves
             leaves its journal; the next run, slowed, is stopped once it
             has begun to move files back; a third run, not slowed, must
             then finish the recovery and the conversion with every media
             file in the upload folder, none lost, none twice

S seconds after a stage begins (0 for writing) SIGINT goes to the tool's
process (not strace's), and the time until that process ends is measured.
A run still there T seconds later is killed and reported "not heard".
Prints one table: stage, seconds from the stop to the exit, exit code, the
notice on standard error (its first lines joined), the slowed looks (stat
and the like) and renames the run still made after the stop, and where the
media files are afterwards (in their render folder / in the upload folder).
Exits 1 when the recovery check finds a media file lost or twice.

The exports come from perf/gen.py of the shared folder beside the checkout
(--gen to name another) and are kept, as perf/e2e.py keeps them, under
$TMPDIR/t2p-e2e/. Needs strace and Python 3.9 or later, Linux only.
"""
import argparse
import collections
import glob
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_GEN = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "perf", "gen.py"))

STATS = ("stat", "lstat", "newfstatat", "statx", "access", "faccessat", "faccessat2")
OPENS = ("open", "openat", "openat2")
RENAMES = ("rename", "renameat", "renameat2")
WRITES = ("write", "pwrite64", "writev", "pwritev", "pwritev2")
SLOWED = STATS + OPENS + RENAMES + ("unlink", "unlinkat", "link", "linkat", "getdents64",
                                     "fsync", "fdatasync", "mkdir", "mkdirat")
TRACED = ("execve",) + SLOWED + WRITES

UPLOAD = "PALVO4-UPLOAD"
LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+|\?)")
# A quoted name, after the descriptor it is relative to where there is one:
# 5</tmp/x/render_output>, "a.mov"
AT_NAME = re.compile(r'(?:\d+<((?:[^>\\]|\\.)*)>, )?"((?:[^"\\]|\\.)*)"')


def log(text):
    print(text, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ exports

def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:10]


def export_folder(gen, shots):
    """A generated export of that many shots, made once (as perf/e2e.py does)."""
    root = os.path.join(tempfile.gettempdir(), "t2p-e2e")
    os.makedirs(root, exist_ok=True)
    data = os.path.join(root, "n%d-%s" % (shots, digest(gen)))
    if not os.path.isdir(data):
        log("generating an export of %d shots in %s" % (shots, data))
        tmp = data + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        subprocess.run([sys.executable, gen, str(shots), tmp], check=True, stdout=subprocess.DEVNULL)
        os.rename(tmp, data)
    return data


def fresh_copy(data, work, media=True):
    d = tempfile.mkdtemp(dir=work)
    if media:
        shutil.copy(os.path.join(data, "export.xml"), d)
        subprocess.run(["cp", "-r", os.path.join(data, "render_output"), d], check=True)
    else:
        try:
            os.link(os.path.join(data, "export.xml"), os.path.join(d, "export.xml"))
        except OSError:
            shutil.copy(os.path.join(data, "export.xml"), d)
    return d


def media_names(data):
    with open(os.path.join(data, "files.txt"), encoding="utf-8") as f:
        return {os.path.basename(line.rstrip("\n")) for line in f if line.strip()}


def census(d, names):
    """Media files in their render folders and in the upload folder, and
    the names found more than once and not at all."""
    seen = collections.Counter()
    here = there = 0
    for folder, _, files in os.walk(os.path.join(d, "render_output")):
        upload = UPLOAD in os.path.relpath(folder, d).split(os.sep)
        for name in files:
            if name in names:
                seen[name] += 1
                if upload:
                    there += 1
                else:
                    here += 1
    twice = sorted(n for n, c in seen.items() if c > 1)
    lost = sorted(names - set(seen))
    return here, there, twice, lost


def census_text(c):
    here, there, twice, lost = c
    text = "%d / %d" % (here, there)
    if twice:
        text += ", %d twice" % len(twice)
    if lost:
        text += ", %d lost" % len(lost)
    return text


# ------------------------------------------------------------------ one run

class Trace:
    """The slowed run's trace, read as it comes; calls the watcher with
    (pid, syscall, arguments, result) for every complete line."""

    def __init__(self, fd, watch):
        self.fd = fd
        self.watch = watch
        self.pid = None
        self.lines = 0
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        with os.fdopen(self.fd, "rb", buffering=1 << 16) as f:
            for raw in f:
                self.lines += 1
                m = LINE.match(raw.decode("utf-8", "replace"))
                if not m:
                    continue
                pid, call, args, ret = m.groups()
                if self.pid is None and call == "execve":
                    self.pid = int(pid)
                self.watch(int(pid), call, args, ret)


class Run:
    """TOOL export.xml in folder d, slowed (or not), its output in files."""

    def __init__(self, opts, d, watch=None, slowed=True):
        self.d = d
        self.err_path = os.path.join(d, "stderr.txt")
        env = dict(os.environ, PATH=opts.stubs + os.pathsep + os.environ.get("PATH", ""))
        out = open(os.path.join(d, "stdout.txt"), "wb")
        err = open(self.err_path, "wb")
        self.trace = None
        if slowed:
            r, w = os.pipe()
            # -y: a descriptor is shown with its path, as the tool names its
            # files relative to the folders it holds open.
            cmd = ["strace", "-f", "-q", "-y", "-o", "/dev/fd/%d" % w,
                   "-e", "trace=" + ",".join(TRACED),
                   "-e", "inject=%s:delay_exit=%dus" % (",".join(SLOWED), opts.delay_us),
                   "-e", "inject=%s:delay_exit=%dus" % (",".join(WRITES), opts.write_delay_us),
                   opts.tool, "export.xml"]
            self.proc = subprocess.Popen(cmd, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, pass_fds=(w,))
            os.close(w)
            self.trace = Trace(r, watch or (lambda *a: None))
        else:
            self.proc = subprocess.Popen([opts.tool, "export.xml"], cwd=d, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        out.close()
        err.close()

    def tool_pid(self, timeout=30):
        end = time.monotonic() + timeout
        while self.trace.pid is None and time.monotonic() < end and self.proc.poll() is None:
            time.sleep(0.001)
        return self.trace.pid

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        pid = self.trace.pid if self.trace else None
        for target in (pid, self.proc.pid):
            if target:
                try:
                    os.kill(target, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.proc.wait()

    def finish(self):
        if self.proc.poll() is None:
            self.kill()
        if self.trace:
            self.trace.thread.join(10)

    def notice(self):
        with open(self.err_path, "rb") as f:
            lines = [l.strip() for l in f.read().decode("utf-8", "replace").splitlines()]
        lines = [l if len(l) <= 60 else l[:57] + "..." for l in lines if l and not l.startswith("strace:")]
        return " / ".join(lines[:3] + (["..."] if len(lines) > 3 else []))


def wait_exit(pid, seconds):
    """Seconds until process pid ends, or None when it is still there."""
    t0 = time.perf_counter()
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return 0.0
    try:
        ready, _, _ = select.select([fd], [], [], seconds)
        return time.perf_counter() - t0 if ready else None
    finally:
        os.close(fd)


class Stage:
    """Waits for the trace to show the stage begun."""

    def __init__(self, match):
        self.match = match
        self.begun = threading.Event()
        self.after_stop = collections.Counter()
        self.stopped = False

    def __call__(self, pid, call, args, ret):
        if self.stopped:
            self.after_stop[call] += 1
        elif not self.begun.is_set() and self.match(pid, call, args, ret):
            self.begun.set()


def unquote(s):
    return bytes(s, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8", "replace") \
        if "\\" in s else s


def paths(args):
    """The paths a call names, each name given relative to a folder's
    descriptor (strace -y shows the folder's path with it) joined to it."""
    found = []
    for m in AT_NAME.finditer(args):
        folder, name = m.group(1), unquote(m.group(2))
        found.append(os.path.join(unquote(folder), name) if folder is not None else name)
    return found


def in_upload(path):
    return UPLOAD in path.split("/")


def stopped_run(opts, d, match, after, label):
    """One slowed run, stopped `after` seconds after `match` first holds.
    Returns (seconds or a reason, exit code, notice, the looks and renames
    it made after the stop)."""
    stage = Stage(match)
    run = Run(opts, d, stage)
    try:
        pid = run.tool_pid()
        if pid is None:
            return "no trace", run.wait(5), run.notice(), "-"
        end = time.monotonic() + opts.stage_timeout
        while not stage.begun.wait(0.05):
            if run.proc.poll() is not None or time.monotonic() > end:
                run.finish()
                return "stage not reached", run.proc.returncode, run.notice(), "-"
        time.sleep(after)
        stage.stopped = True
        try:
            os.kill(pid, signal.SIGINT)
        except ProcessLookupError:
            run.finish()
            return "ended before the stop", run.proc.returncode, run.notice(), "-"
        seconds = wait_exit(pid, opts.timeout)
        if seconds is None:
            run.kill()
        code = run.wait(30)
        run.finish()
        calls = "%d / %d" % (sum(stage.after_stop[c] for c in STATS),
                             sum(stage.after_stop[c] for c in RENAMES))
        if seconds is None:
            return "not heard (killed after %g s)" % opts.timeout, code, run.notice(), calls
        log("  %s: stopped, out after %.3f s, exit code %s" % (label, seconds, code))
        return seconds, code, run.notice(), calls
    finally:
        if run.proc.poll() is None:
            run.finish()


# ------------------------------------------------------------------ stages

def media_look(names):
    def match(pid, call, args, ret):
        if call not in STATS:
            return False
        p = paths(args)
        return bool(p) and not in_upload(p[0]) and os.path.basename(p[0]) in names
    return match


def media_move(names, back=False):
    def match(pid, call, args, ret):
        if call not in RENAMES or ret != "0":
            return False
        p = paths(args)
        if len(p) < 2 or os.path.basename(p[0]) not in names:
            return False
        return in_upload(p[0]) and not in_upload(p[1]) if back else \
            not in_upload(p[0]) and in_upload(p[1])
    return match


def temp_write():
    fds = set()

    def match(pid, call, args, ret):
        if call in OPENS and "O_CREAT" in args and ret.isdigit():
            p = paths(args)
            name = os.path.basename(p[0]) if p else ""
            if name.startswith(".t2p-") and "journal" not in name and in_upload(p[0]):
                fds.add(int(ret))
            return False
        if call in WRITES and fds:
            fd = args.split(",", 1)[0].split("<", 1)[0].strip()
            return fd.isdigit() and int(fd) in fds
        return False
    return match


def export_opened(pid, call, args, ret):
    return call in OPENS and ret.isdigit() and any(p.endswith("export.xml") for p in paths(args))


def recovery(opts, data, names, rows):
    d = fresh_copy(data, opts.work)
    # An earlier run killed halfway through its moves.
    half = max(1, len(names) // 2)
    moved = collections.Counter()
    into = media_move(names)

    def count(pid, call, args, ret):
        if into(pid, call, args, ret):
            moved["n"] += 1

    log("recovery: an earlier run, to be killed after %d moves" % half)
    run = Run(opts, d, count)
    pid = run.tool_pid()
    end = time.monotonic() + opts.stage_timeout
    while moved["n"] < half and run.proc.poll() is None and time.monotonic() < end:
        time.sleep(0.01)
    if pid:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    run.finish()
    journals = glob.glob(os.path.join(d, "render_output", UPLOAD, "*", ".t2p-journal*"))
    before = census(d, names)
    log("  killed after %d moves; journal %s; media %s" % (
        moved["n"], "left" if journals else "NOT left", census_text(before)))
    if not journals:
        rows.append(("recovery", "no journal left", run.proc.returncode, "", "-", census_text(before)))
        return ["recovery: the killed run left no journal (%d moves seen)" % moved["n"]]

    log("recovery: the next run, slowed, stopped once it moves files back")
    result = stopped_run(opts, d, media_move(names, back=True), opts.after, "recovery")
    middle = census(d, names)
    rows.append(("recovery",) + result + (census_text(middle),))

    log("recovery: a third run, not slowed")
    third = Run(opts, d, slowed=False)
    code = third.wait(opts.timeout * 5)
    if code is None:
        third.kill()
    after = census(d, names)
    imports = glob.glob(os.path.join(d, "render_output", UPLOAD, "*", "*.xml"))
    here, there, twice, lost = after
    ok = code == 0 and here == 0 and there == len(names) and not twice and not lost and len(imports) == 1
    return [
        "recovery: the killed run made %d of %d moves; media before the stopped run: %s (render / upload)"
        % (moved["n"], len(names), census_text(before)),
        "recovery: after the stopped run: %s; the third run (not slowed): exit code %s, %s"
        % (census_text(middle), code, third.notice() or "no notice"),
        "recovery: after the third run: %s, %d import file(s): %s"
        % (census_text(after), len(imports),
           "every media file in the upload folder once, none lost" if ok else "WRONG"),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tool")
    ap.add_argument("--shots", type=int, default=10000, help="shots of the export (default 10000)")
    ap.add_argument("--delay-us", type=int, default=500,
                    help="added to every stat, open, rename, ... (default 500)")
    ap.add_argument("--write-delay-us", type=int, default=10000, help="added to every write (default 10000)")
    ap.add_argument("--read-shots", type=int, default=100000,
                    help="shots of the export for the reading stage (default 100000)")
    ap.add_argument("--after", type=float, default=0.3,
                    help="seconds from a stage's start to the stop (default 0.3; writing: at once)")
    ap.add_argument("--timeout", type=float, default=60, help="seconds a stopped run may take (default 60)")
    ap.add_argument("--gen", default=DEFAULT_GEN, help="the export generator (default %s)" % DEFAULT_GEN)
    ap.add_argument("--keep", action="store_true", help="keep the run folders")
    opts = ap.parse_args()
    opts.tool = os.path.abspath(opts.tool)
    opts.stage_timeout = 600
    if not sys.platform.startswith("linux") or not shutil.which("strace"):
        print("needs Linux and strace")
        return 2
    if not os.path.exists(opts.gen):
        print("no export generator at %s (--gen)" % opts.gen)
        return 2

    data = export_folder(opts.gen, opts.shots)
    big = export_folder(opts.gen, opts.read_shots)
    names = media_names(data)
    opts.work = tempfile.mkdtemp(prefix="t2p-stop-")
    opts.stubs = os.path.join(opts.work, "stubs")
    os.makedirs(opts.stubs)
    stub = os.path.join(opts.stubs, "xdg-open")
    with open(stub, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(stub, 0o755)

    rows, notes = [], []
    try:
        log("reading: %d shots" % opts.read_shots)
        d = fresh_copy(big, opts.work, media=False)
        rows.append(("reading",) + stopped_run(opts, d, export_opened, opts.after, "reading") + ("-",))
        for label, match, after in (("checking", media_look(names), opts.after),
                                    ("moving", media_move(names), opts.after),
                                    ("writing", temp_write(), 0.0)):
            log("%s: %d shots" % (label, opts.shots))
            d = fresh_copy(data, opts.work)
            result = stopped_run(opts, d, match, after, label)
            rows.append((label,) + result + (census_text(census(d, names)),))
            if not opts.keep:
                shutil.rmtree(d, ignore_errors=True)
        notes = recovery(opts, data, names, rows)
    finally:
        if opts.keep:
            log("run folders kept in %s" % opts.work)
        else:
            shutil.rmtree(opts.work, ignore_errors=True)

    print("%s: %d shots (reading: %d), stat/open/rename/... +%d us, write +%d us, stop %g s after "
          "a stage begins (writing: at once)" % (opts.tool, opts.shots, opts.read_shots, opts.delay_us,
                                                 opts.write_delay_us, opts.after))
    print("| stage | stop to exit s | exit code | notice | looks / renames after the stop "
          "| media after (render / upload) |")
    print("|---|---:|---:|---|---:|---|")
    for stage, seconds, code, notice, calls, media in rows:
        shown = "%.3f" % seconds if isinstance(seconds, float) else seconds
        print("| %s | %s | %s | %s | %s | %s |" % (stage, shown, code, notice.replace("|", "\\|"), calls,
                                                   media))
    for line in notes:
        print(line)
    # Files lost or doubled, or no journal to recover from, fail the run.
    return 1 if any("WRONG" in line or "no journal" in line for line in notes) else 0


if __name__ == "__main__":
    sys.exit(main())
