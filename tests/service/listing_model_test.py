#!/usr/bin/env python3
"""Listing requests end to end against an independent model.

Runs the service program (its request-test build: waits twenty times
shorter, parts of at least 10 entries) on fixture trees, drops listing
requests as a client does, and reads back what it handed over (the ZIPs,
the text and record parts in them, the index file, the listing log, the
global service log, the activity log of the status page) with the readers
of listing_model.py, comparing every line, record and field with what the
model says the listing must hold.

Usage: listing_model_test.py PROGRAM
"""

import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import listing_model as lm  # noqa: E402

PROGRAM = None
MINIMUM_SPLIT = 10  # the request-test build's smallest part size
FAILURES = []
CHECKS = [0]


def check(condition, message):
    CHECKS[0] += 1
    if not condition:
        FAILURES.append(message)
        print("FAIL:", message, flush=True)
    return condition


def equal(got, want, message):
    if got != want:
        return check(False, "%s: got %r, want %r" % (message, got, want))
    return check(True, message)


# --------------------------------------------------------------------------
# The program.


class Service:
    def __init__(self, root, threads=5, minutes=60):
        self.root = root
        self.requests = os.path.join(root, "requests")
        self.temp = os.path.join(root, "temp")
        home = os.path.join(root, "home")
        for d in (self.requests, self.temp, os.path.join(home, ".Vantorell")):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(home, ".Vantorell", "VantorellRemoteService.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="ISO8859-1"?>\n<XMLReg><Key '
                    'Name="HKEY_LOCAL_MACHINE"><Key Name="Software"><Key Name="Vantorell">'
                    '<Value Name="WatchFoldersForChecksumming" Type="2">%s\n</Value>'
                    '<Value Name="RemoteServiceFlag" Type="2">65536</Value>'
                    '<Value Name="RemSrvScanningThreads" Type="1">%d</Value>'
                    '<Value Name="DeleteListingFilesOlderThanMinutes" Type="1">%d</Value>'
                    '</Key></Key></Key></XMLReg>\n' % (self.requests, threads, minutes))
        env = {k: v for k, v in os.environ.items()
               if k not in ("HOME", "TEMP", "TMP", "TMPDIR")}
        env.update(HOME=home, TEMP=self.temp, TMP=self.temp, TMPDIR=self.temp)
        self.proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=root)
        self.output = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.wait_output(b"To stop, enter q + Enter.", 90):
            raise RuntimeError("the program did not start:\n" + self.text())
        m = re.search(rb"Web Status Server Active on Port (\d+)", self.output)
        self.port = int(m.group(1)) if m else 0

    def _read(self):
        while True:
            data = self.proc.stdout.read1(65536)
            if not data:
                return
            with self.lock:
                self.output += data

    def text(self):
        with self.lock:
            return self.output.decode("utf-8", "replace")

    def wait_output(self, needle, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            with self.lock:
                if needle in self.output:
                    return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def global_log(self):
        try:
            with open(os.path.join(self.temp, "vantorellremserv.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def activity_log(self):
        if not self.port:
            return ""
        with urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=30) as r:
            return r.read().decode("utf-8", "replace")

    def drop(self, name, text, age=0):
        """Writes a request as a client does: under "$$$" first, then
        renamed; an age in seconds back-dates it (a failed request is
        deleted only once older than a minute)."""
        pending = os.path.join(self.requests, "$$$" + name)
        with open(pending, "wb") as f:
            f.write(text.encode("utf-8") if isinstance(text, str) else text)
        if age:
            t = time.time() - age
            os.utime(pending, (t, t))
        path = os.path.join(self.requests, name)
        os.rename(pending, path)
        return path

    def run(self, name, text, age=0, timeout=120, done=True):
        """Drops a request and waits until it was answered; the global
        service log lines it added."""
        before = len(self.global_log())
        done_before = self.text().count("Done with listing request (")
        path = self.drop(name, text, age)
        deadline = time.time() + timeout
        while os.path.exists(path):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("request %s not answered:\n%s" % (name, self.text()))
            time.sleep(0.02)
        # The status line follows the request's deletion closely.
        deadline = time.time() + (10 if done else 0)
        while self.text().count("Done with listing request (") == done_before and \
                time.time() < deadline:
            time.sleep(0.02)
        return path, self.global_log()[before:]

    def stop(self):
        try:
            self.proc.stdin.write(b"q\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            code = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(10)
        return code


# --------------------------------------------------------------------------
# Fixture trees.


def write(path, data=b"x", mode=None, mtime_ns=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def rich_tree(t):
    """Every kind of entry and name the walk must handle."""
    j = lambda *p: os.path.join(t, *p)  # noqa: E731
    os.makedirs(t)
    write(j("plain.txt"), b"hello")
    write(j("empty.bin"), b"")
    write(j(".hidden"), b"h")
    write(j("ro.txt"), b"r", mode=0o444)
    write(j("old1990"), b"o", mtime_ns=631152000_123456789)
    write(j("pre1970"), b"p", mtime_ns=-315619200_000000000 + 250_000_000)
    write(j("future2100"), b"f", mtime_ns=4102444800_987654321)
    with open(j("sparse5g"), "wb") as f:
        f.truncate(5 * 1024 ** 3 + 17)
    write(j("ctl\ttab\x7f"), b"c")
    write(j("nl\nname"), b"n")
    write(j("cr\rname"), b"n")
    write(os.fsdecode(os.path.join(os.fsencode(t), b"bad\xffname")), b"b")
    write(os.fsdecode(os.path.join(os.fsencode(t), b"cut\xe2\x82x")), b"b")
    write(j("uni", "NFC \u00e9t\u00e9", "n"), b"1")
    write(j("uni", "NFC \u00e9t\u00e92", "n"), b"1")
    write(j("uni2", "NFD e\u0301te\u0301", "n"), b"22")
    for name in ("a", "B", "c", "10", "9", "Z9", "..dd", "..."):
        write(j(name, "f_" + name), name.encode())
    os.makedirs(j("empty"))
    deep = j(*["d%02d" % i for i in range(30)])
    write(os.path.join(deep, "bottom"), b"b")
    write(j(".wine", "dosdevices", "c_drive", "inside"), b"i")
    write(j(".wine", "dosdevices", "readme"), b"r")
    os.mkfifo(j("fifo"))
    s = socket.socket(socket.AF_UNIX)
    s.bind(j("sock"))
    s.close()
    try:
        os.mknod(j("chardev"), 0o600 | 0o020000, os.makedev(1, 3))
    except OSError:
        pass
    os.symlink("plain.txt", j("to_file"))
    os.symlink("a", j("to_folder"))
    os.symlink("missing", j("dangling"))
    os.symlink("..", j("a", "up"))
    os.makedirs(j("x"))
    os.makedirs(j("y"))
    os.symlink("../y", j("x", "to_y"))
    os.symlink("../x", j("y", "to_x"))
    os.makedirs(j("ro_dir"))
    write(j("ro_dir", "f"), b"1")
    os.chmod(j("ro_dir"), 0o555)


def split_tree(t):
    """Folders of a few files each, so that parts of 10 entries end at
    several depths."""
    j = lambda *p: os.path.join(t, *p)  # noqa: E731
    for i in range(4):
        write(j("top%d" % i), b"t" * i)
    for a in ("A", "b", "C", "d"):
        for i in range(4):
            write(j(a, "f%d" % i), b"f")
        for s in ("s1", "S2"):
            for i in range(3):
                write(j(a, s, "g%d" % i), b"g")
    os.makedirs(j("b", "s1", "leaf"))
    os.makedirs(j("zz_empty"))


def selection_tree(t):
    j = lambda *p: os.path.join(t, *p)  # noqa: E731
    for top in ("a", "b", "c", "keep1", "keep2", "skipme", "other"):
        write(j(top, "file"), b"1")
        for sub in ("sub", "keepsub", "x"):
            write(j(top, sub, "file"), b"2")
            write(j(top, sub, "deeper", "file"), b"3")


# --------------------------------------------------------------------------
# Comparing the service's output with the model.


def text_line(rel_text):
    return b'"DIR":' + lm.escape_control(rel_text.encode("utf-8"))


def attr_tuple(e):
    return (e.attr, e.size & 0xFFFFFFFFFFFFFFFF, e.mtime, 0)


def compare_text_parts(parts, model, label):
    """parts: [TextPart] in order; model: WalkModel after run()."""
    if not equal(len(parts), len(model.parts), label + ": number of parts"):
        return
    for k, (part, (folders, more)) in enumerate(zip(parts, model.parts)):
        where = "%s part %d" % (label, k)
        equal(part.part_end, bool(more), where + ": :::PARTEND")
        got_paths = [f[0] for f in part.folders]
        want_paths = [lm.escape_control(f.rel.encode("utf-8")) for f in folders]
        if not equal(got_paths, want_paths, where + ": folder lines in order"):
            continue
        for (path, entries, errors), f in zip(part.folders, folders):
            want = [(lm.escape_name(lm.listing_text(e.name).encode("utf-8")), attr_tuple(e))
                    for e in f.entries]
            if sorted(entries) != sorted(want):
                equal(entries, want, "%s: entries of %r" % (where, path))
            else:
                equal(entries, want, "%s: order of the entries of %r (folder search order)"
                      % (where, path))
            equal(bool(errors), f.error is not None, "%s: error line of %r" % (where, path))


def compare_record_parts(parts, index, model, label, single_thread):
    """parts: {thread number: RecordPart}; index: [(path, pos, thread)]."""
    want = {f.rel.encode("utf-8"): f for f in model.parts[0][0]}
    got = {}
    for number, part in parts.items():
        for at, path, entries, notes in part.folders:
            check(path not in got, "%s: folder %r written twice" % (label, path))
            got[path] = (number, at, entries, notes)
    equal(sorted(got), sorted(want), label + ": folders walked")
    for path, f in want.items():
        if path not in got:
            continue
        number, at, entries, notes = got[path]
        want_entries = [(lm.listing_text(e.name).encode("utf-8"), e) for e in f.entries]
        names = [n for n, _ in entries]
        if sorted(names) != sorted(n for n, _ in want_entries):
            equal(names, [n for n, _ in want_entries], "%s: entries of %r" % (label, path))
            continue
        equal(names, [n for n, _ in want_entries],
              "%s: order of the entries of %r (folder search order)" % (label, path))
        by_name = dict(want_entries)
        for name, block in entries:
            e = by_name[name]
            size, attr, fsize, ctime, mtime, atime, reserved = block
            fields = (size, attr, fsize, ctime, mtime, reserved)
            equal(fields, (44, e.attr, e.size, e.ctime, e.mtime, 0),
                  "%s: entry block of %r in %r (size, attr, bytes, ctime, mtime, reserved)"
                  % (label, name, path))
            if not e.is_folder:
                equal(atime, e.atime, "%s: access time of %r in %r" % (label, name, path))
        equal(bool(notes), f.error is not None, "%s: error record of %r" % (label, path))
    if single_thread:
        order = [p for _, p, _, _ in parts[1].folders]
        equal(order, [f.rel.encode("utf-8") for f in model.parts[0][0]],
              label + ": folder order of the single walking thread")
    # The index: one entry per folder, pointing at its folder record.
    equal(len(index), len(want), label + ": index entries")
    seen = set()
    for path, pos, thread in index:
        check(path not in seen, "%s: index names %r twice" % (label, path))
        seen.add(path)
        if path in got:
            equal((thread, pos), (got[path][0], got[path][1] & 0xFFFFFFFF),
                  "%s: index entry of %r (thread, position)" % (label, path))
        else:
            check(False, "%s: index names %r, not walked" % (label, path))
    if index:
        equal(index[0], (b"", 20, 1), label + ": first index entry (base folder)")
    for a, b in zip(index, index[1:]):
        x, y = a[0].decode("utf-8", "replace"), b[0].decode("utf-8", "replace")
        check(not comparable_pair(x, y) or ordered_case_insensitive(x, y),
              "%s: index not sorted at %r, %r" % (label, x, y))


def comparable_pair(x, y):
    """Pairs whose order every case-insensitive collation agrees on."""
    if not re.fullmatch(r"[A-Za-z0-9/]*", x) or not re.fullmatch(r"[A-Za-z0-9/]*", y):
        return False
    i = 0
    while i < min(len(x), len(y)) and x[i].upper() == y[i].upper():
        i += 1
    if i == min(len(x), len(y)):
        return True
    return x[i] != "/" and y[i] != "/"


def ordered_case_insensitive(x, y):
    return x.upper() <= y.upper()


# Log lines that begin a group of the global service log carry a time.
def stamped(line):
    return (line.startswith(("REMSRV:", "TEMPZIPNAME:", "LOG APPEND ERROR:")) or
            (line.startswith("STATUS:") and not line.startswith("STATUS: FileCount=")))


def global_log_lines(delta, label, stamp):
    out = []
    for raw in delta.decode("utf-8").split("\n")[:-1] if delta else []:
        m = stamp.match(raw)
        body = raw[m.end():] if m else raw
        check(bool(m) == stamped(body),
              "%s: global log line %r %s a time" % (label, raw, "lacks" if not m else "has"))
        out.append(body)
    return out


def match_lines(got, want, label):
    """want: exact texts, ("re", pattern) or ("re*", pattern) for any
    number of matching lines."""
    i = 0
    for item in want:
        if isinstance(item, tuple) and item[0] == "re*":
            while i < len(got) and re.fullmatch(item[1], got[i]):
                i += 1
            continue
        if i >= len(got):
            return check(False, "%s: missing line %r (got %r)" % (label, item, got))
        ok = re.fullmatch(item[1], got[i]) if isinstance(item, tuple) else got[i] == item
        if not ok:
            return check(False, "%s: line %d is %r, want %r (all: %r)" %
                         (label, i + 1, got[i], item, got))
        i += 1
    return check(i == len(got), "%s: extra lines %r" % (label, got[i:]))


DONE = r"Done with listing request \(\d+[.,]\d\d sec, of which zipping=\d+[.,]\d\d sec\), " \
    r"allok=%s, size: %s, zipped: %s"


def header(base, req_lines, req, temp_zip, final, with_user, threads):
    lines = ["REMSRV: 11.14.0 (%s)" % os.path.basename(PROGRAM), "LISTING: " + req.base_path]
    if with_user:
        lines.append("RUNNING AS: " + pwd.getpwuid(os.getuid()).pw_name)
    lines.append("NEWIDXFORMAT: " + ("Y" if req.indexed else "N"))
    if req.indexed:
        lines.append("THREADS: %d" % threads)
    lines.append("LOGNAME: " + base + ".log")
    if not req.indexed:
        lines.append("TMPSINGLETHREADNAME: " + base + ".v2tmp")
    lines += ["TEMPZIPNAME: " + temp_zip, "FINALZIPNAME: " + final]
    lines += ["REQ: " + line for line in req_lines]
    return lines


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    check(data.endswith(b"\n"), path + ": ends with a line end")
    return data.decode("utf-8").split("\n")[:-1]


def listing_files(svc, base):
    prefix = os.path.basename(base)
    return sorted(n for n in os.listdir(svc.requests) if n.startswith(prefix))


class Run:
    """One request handled by the service, with what it left."""

    def __init__(self, svc, name, text, age=0, done=True):
        self.svc = svc
        self.text = text
        self.path, self.glog = svc.run(name, text, age, done=done)
        self.base = lm.base_name(self.path)
        self.req = lm.Request(text, svc.requests, MINIMUM_SPLIT)
        self.label = name

    def model(self, split=False):
        return lm.WalkModel(self.req, self.path, split).run()

    def global_lines(self):
        return global_log_lines(self.glog, self.label, self.svc.stamp)

    def check_global(self, listing_log):
        """The global service log carries the listing log's lines, less the
        user line, each group led by a time."""
        want = [line for line in listing_log if not line.startswith("RUNNING AS: ")]
        equal(self.global_lines(), want, self.label + ": global service log lines")

    def check_console(self, done_line):
        check(done_line in self.svc.text(),
              "%s: status %r on the console" % (self.label, done_line))


def zipping_lines(work, part_size, zipped):
    return ["STATUS: Starting the zipping",
            "STATUS: Size of single-thread listing file %s before zipping: %d" % (work, part_size),
            "STATUS: Zipping done of " + work,
            ("re*", r"STATUS: Waiting for zip file to be written\. FileSize\(.*\)=\d+"),
            "STATUS: Zipping complete, zipped size=%d" % zipped]


def scenario_text_rich(svc, tree):
    # Left-over working files of other listings: only the old one goes.
    old = os.path.join(svc.requests, "Vantorell.listing.$$$.old")
    new = os.path.join(svc.requests, "Vantorell.listing.$$$.new")
    pipe = os.path.join(svc.requests, "Vantorell.listing.$$$.pipe")
    write(old, b"o")
    write(new, b"n")
    os.mkfifo(pipe)
    t = time.time() - 7200
    os.utime(old, (t, t))
    os.utime(pipe, (t, t))
    r = Run(svc, "Vantorell.listingrequest$$rich", "BASEPATH:%s\nZIPOK\nWITHLOG\n" % tree)
    check(not os.path.exists(old), "rich: old listing file deleted")
    check(not os.path.lexists(pipe), "rich: old special file under the name deleted")
    check(os.path.exists(new), "rich: recent listing file kept")
    final = r.base + ".v2"
    equal(os.path.basename(r.base), "Vantorell.listing$$rich", "rich: base name")
    equal(listing_files(svc, r.base), ["Vantorell.listing$$rich.log", "Vantorell.listing$$rich.v2"],
          "rich: files left beside the request")
    members = lm.zip_members(final)
    equal([n for n, _ in members], [os.path.basename(final)], "rich: ZIP entries")
    part = lm.TextPart(members[0][1])
    compare_text_parts([part], r.model(), "rich")
    size, zipped = len(members[0][1]), os.path.getsize(final)
    log = read_lines(r.base + ".log")
    want = header(r.base, r.req.lines, r.req, r.base + ".v2tmp.zip", final, True, 0) + \
        ["STATUS: Listing Complete"] + zipping_lines(r.base + ".v2tmp", size, zipped) + \
        [("re", "STATUS: " + DONE % ("1", size, zipped)), "LOGEND."]
    match_lines(log, want, "rich: listing log")
    r.check_global(log)
    r.check_console(log[-2][len("STATUS: "):])
    page = svc.activity_log()
    check("Listing " + tree in page, "rich: activity log names the base path")
    check("Deleted 2 files older than 60 minute matching %s/Vantorell.listing.$$$.*" %
          svc.requests in page, "rich: activity log reports the clean-up")


def scenario_text_plain(svc, tree):
    # No WITHLOG, CR LF line ends: no log, no ".v2".
    r = Run(svc, "Vantorell.listingrequest$$plain", "BASEPATH:%s\r\nZIPOK\r\n" % tree)
    equal(listing_files(svc, r.base), ["Vantorell.listing$$plain"], "plain: files left")
    members = lm.zip_members(r.base)
    equal([n for n, _ in members], ["Vantorell.listing$$plain"], "plain: ZIP entries")
    compare_text_parts([lm.TextPart(members[0][1])], r.model(), "plain")
    size, zipped = len(members[0][1]), os.path.getsize(r.base)
    match_lines(r.global_lines(), zipping_lines(r.base + ".tmp", size, zipped),
                "plain: global service log")


def scenario_marked(svc, tree):
    # A byte-order mark, CR LF, an empty line (which ends the keywords) and
    # lone CRs: every line is logged.
    text = "\ufeffBASEPATH:%s\r\nZIPOK\r\nWITHLOG\r\n\r\nSECURITYSINCE:\rlast\r\n" % tree
    r = Run(svc, "Vantorell.listingrequest$$marked", text)
    equal(r.req.lines[-3:], ["", "SECURITYSINCE:", "last"], "marked: model lines")
    final = r.base + ".v2"
    members = lm.zip_members(final)
    compare_text_parts([lm.TextPart(members[0][1])], r.model(), "marked")
    size, zipped = len(members[0][1]), os.path.getsize(final)
    log = read_lines(r.base + ".log")
    want = header(r.base, r.req.lines, r.req, r.base + ".v2tmp.zip", final, True, 0) + \
        ["STATUS: Listing Complete"] + zipping_lines(r.base + ".v2tmp", size, zipped) + \
        [("re", "STATUS: " + DONE % ("1", size, zipped)), "LOGEND."]
    match_lines(log, want, "marked: listing log")
    r.check_global(log)


def scenario_split(svc, tree):
    r = Run(svc, "Vantorell.listingrequest$$split",
            "SPLITAFTER:7\nBASEPATH:%s\nZIPOK\nWITHLOG\n" % tree)
    model = r.model(split=True)
    check(len(model.parts) >= 3, "split: the model splits the tree into several parts")
    parts, want_log = [], []
    size = zipped = 0
    for k, (_, next_start) in enumerate(model.parts):
        suffix = "" if k == 0 else ".%03d" % k
        final = r.base + suffix + ".v2"
        members = lm.zip_members(final)
        equal([n for n, _ in members], [os.path.basename(final)], "split: ZIP entries " + suffix)
        parts.append(lm.TextPart(members[0][1]) if members else None)
        size, zipped = (len(members[0][1]) if members else 0), os.path.getsize(final)
        want_log += header(r.base, r.req.lines, r.req, r.base + suffix + ".v2tmp.zip", final,
                           True, 0)
        want_log += ["STATUS: Listing Complete"] + zipping_lines(r.base + ".v2tmp", size, zipped)
        if next_start:
            want_log.append("STATUS: StartNextPartAfter: " + lm.listing_text(next_start))
    want_log += [("re", "STATUS: " + DONE % ("1", size, zipped)), "LOGEND."]
    compare_text_parts(parts, model, "split")
    equal(len(listing_files(svc, r.base)), len(model.parts) + 1, "split: files left")
    log = read_lines(r.base + ".log")
    match_lines(log, want_log, "split: listing log")
    r.check_global(log)


def scenario_no_zipok(svc, tree):
    r = Run(svc, "Vantorell.listingrequest$$nozip", "BASEPATH:%s\nWITHLOG\n" % tree, age=120)
    equal(listing_files(svc, r.base), ["Vantorell.listing$$nozip.log",
                                       "Vantorell.listing$$nozip.v2tmp"],
          "nozip: the working file stays, no ZIP")
    log = read_lines(r.base + ".log")
    want = header(r.base, r.req.lines, r.req, r.base + ".v2tmp.zip", r.base + ".v2", True, 0) + \
        ["STATUS: Listing Complete", "STATUS: filedone = false",
         ("re", "STATUS: " + DONE % ("0", "0", "0")), "FAILED."]
    match_lines(log, want, "nozip: listing log")
    r.check_global(log)
    with open(r.base + ".v2tmp", "rb") as f:
        compare_text_parts([lm.TextPart(f.read())], r.model(), "nozip working file")
    # ZIPOK in lower case is no keyword; without WITHLOG nothing but the
    # status line reaches the global log.
    r = Run(svc, "Vantorell.listingrequest$$lower", "BASEPATH:%s\nzipok\n" % tree, age=120)
    equal(listing_files(svc, r.base), ["Vantorell.listing$$lower.tmp"], "lower: files left")
    match_lines(r.global_lines(), ["STATUS: filedone = false"], "lower: global service log")
    check("allok=0, size: 0, zipped: 0" in svc.text(), "lower: failed status")


def scenario_order(svc):
    # BASEPATH after ZIPOK is not recognised: the request folder is listed
    # (without the request and the listing's own files).
    r = Run(svc, "Vantorell.listingrequest$$order", "ZIPOK\nBASEPATH:/nonexistent\n")
    equal(r.req.base_path, svc.requests, "order: model lists the request folder")
    members = lm.zip_members(r.base)
    compare_text_parts([lm.TextPart(members[0][1])], r.model(), "order")


SELECTIONS = [
    ("incl", "INCLUDE:nomatch*\nEXCLUDE:skip*,x\n"),
    ("quoted", 'EXCLUDE:"sub" , keepsub\n'),
    ("adduc", "EXCLUDE:skip*\nADDITEMSUC:SKIPME\n"),
    ("additems", "ADDITEMS:A\\SUB\nSUBFOLDERSV8:\\A,\\C*\n"),
    ("exclitems", "EXCLUDEITEMS:C\\X\nSUBFOLDERS:\\data\\c*,\\b\nLEFTPATHHERE:/data\n"),
    ("exclform", "SUBFOLDERS://?//\\B*\n"),
    ("right", "SUBFOLDERS:\\zz/\\r\\keep1*\nRIGHTPATHHERE:/r\n"),
    ("fmask", "FOLDERMASKS:keep*\n"),
    ("fwhole", "FOLDERMASKS:keep*\nScanWholeTreeForFolderMasks\n"),
    ("fallsub", "FOLDERMASKS:keep*\nIncludeAllSubfoldersOfMatchingFolders\n"),
    ("fpath", "FOLDERMASKS:/a/sub;x\nScanWholeTreeForFolderMasks\n"),
    ("noeffect", "RIGHTPATHHERE:/r\nONLYSELECTED\nFOLLOWDIRSYMLINKS\nFOLDERMASKS:\n"),
]


def scenario_selections(svc, tree):
    walked = {}
    for label, lines in SELECTIONS:
        r = Run(svc, "Vantorell.listingrequest$$" + label,
                "BASEPATH:%s\nZIPOK\n%s" % (tree, lines))
        model = r.model()
        walked[label] = len(model.parts[0][0])
        members = lm.zip_members(r.base)
        if members:
            compare_text_parts([lm.TextPart(members[0][1])], model, label)
    # The model itself must see the selections select.
    check(len(set(walked.values())) > 5, "selection: the cases walk different trees %r" % walked)


def indexed_files(r, final):
    members = lm.zip_members(final)
    names = [n for n, _ in members]
    prefix = os.path.basename(r.base)
    threads = [n for n in names if n.startswith(prefix + "-thread!")]
    numbers = [int(n[len(prefix) + 8:-4]) for n in threads]
    equal(names, threads + [prefix + "-index.bin"], r.label + ": ZIP entries in order")
    equal(threads[:1], [prefix + "-thread!1.bin"], r.label + ": main part first")
    equal(numbers, sorted(numbers), r.label + ": extra parts in creation order")
    check(all(n.endswith(".bin") for n in threads), r.label + ": part names")
    data = dict(members)
    parts = {int(n[len(prefix) + 8:-4]): lm.RecordPart(data[n]) for n in threads}
    index = lm.read_index(data[prefix + "-index.bin"])
    size = sum(len(data[n]) for n in threads)
    return names, numbers, parts, index, size


def scenario_indexed(svc, tree, threads):
    r = Run(svc, "Vantorell.listingrequest$$idx",
            "BASEPATH:%s\nZIPOK\nNEWINDEXEDFORMAT\nWITHLOG\n" % tree)
    final = r.base + ".v2"
    equal(listing_files(svc, r.base), ["Vantorell.listing$$idx.log", "Vantorell.listing$$idx.v2"],
          "idx: files left")
    names, numbers, parts, index, size = indexed_files(r, final)
    check(max(numbers) <= threads + 1, "idx: thread numbers %r" % numbers)
    compare_record_parts(parts, index, r.model(), "idx", single_thread=False)
    zipped = os.path.getsize(final)
    log = read_lines(r.base + ".log")
    want = header(r.base, r.req.lines, r.req, r.base + ".v2tmp.zip", final, True, threads) + \
        ["STATUS: WaitForExtraThreads %s/%d" % (r"\d+", threads)]
    want[-1] = ("re", want[-1])
    want += ["STATUS: WaitForExtraThreads done, allok=Y", "STATUS: Finishing NewIndexedFormat",
             "STATUS: Saving Index", "STATUS: Listing Complete, Index Saved",
             "STATUS: FileCount=%d" % len(names)]
    want += ["FILE: " + os.path.join(svc.requests, n) for n in names]
    want += ["STATUS: Starting the zipping", "STATUS: Zipping Complete",
             ("re*", r"STATUS: Waiting for zip file to be written\. FileSize\(.*\)=\d+"),
             "STATUS: Zipping complete, zipped size=%d" % zipped,
             ("re", "STATUS: " + DONE % ("1", size, zipped)), "LOGEND."]
    match_lines(log, want, "idx: listing log")
    r.check_global(log)


def scenario_indexed_single(svc, tree):
    # One scanning thread: no extra threads, one part in walk order.
    r = Run(svc, "Vantorell.listingrequest$$one",
            "BASEPATH:%s\nZIPOK\nWITHSECURITY(ALLITEMS)\nSECURITYSINCE:2020-01-01\n" % tree)
    names, numbers, parts, index, size = indexed_files(r, r.base)
    equal(numbers, [1], "one: a single part")
    compare_record_parts(parts, index, r.model(), "one", single_thread=True)
    zipped = os.path.getsize(r.base)
    match_lines(r.global_lines(),
                ["STATUS: Starting the zipping", "STATUS: Zipping Complete",
                 ("re*", r"STATUS: Waiting for zip file to be written\. FileSize\(.*\)=\d+"),
                 "STATUS: Zipping complete, zipped size=%d" % zipped], "one: global service log")
    r = Run(svc, "Vantorell.listingrequest$$onlyf",
            "BASEPATH:%s\nZIPOK\nWITHSECURITY(ONLYFOLDERS)\n" % tree)
    names, numbers, parts, index, size = indexed_files(r, r.base)
    compare_record_parts(parts, index, r.model(), "onlyf", single_thread=True)


def scenario_indexed_missing(svc):
    r = Run(svc, "Vantorell.listingrequest$$missing",
            "BASEPATH:%s/nonexistent\nZIPOK\nNEWINDEXEDFORMAT\nWITHLOG\n" % svc.root, age=120)
    equal(listing_files(svc, r.base), ["Vantorell.listing$$missing.log"], "missing: files left")
    log = read_lines(r.base + ".log")
    attempt = [("re", r"STATUS: Listing Error \d+ on top level FindFirstFile"),
               "STATUS: Listing result false for top level, CanRetry: Y"]
    want = header(r.base, r.req.lines, r.req, r.base + ".v2tmp.zip", r.base + ".v2", True, 5)
    want += attempt + ["STATUS: About to retry the listing in 5 seconds",
                       "STATUS: Now retrying the listing"]
    want += attempt + ["STATUS: About to retry the listing in 10 seconds",
                       "STATUS: Now retrying the listing"]
    want += attempt + [("re", r"STATUS: WaitForExtraThreads \d+/\d+"),
                       "STATUS: WaitForExtraThreads done, allok=N",
                       "STATUS: Listing error, deleting temp files",
                       ("re", "STATUS: " + DONE % ("0", "0", "0")), "FAILED."]
    match_lines(log, want, "missing: listing log")
    r.check_global(log)


def scenario_log_taken(svc, tree):
    name = "Vantorell.listingrequest$$taken"
    taken = os.path.join(svc.requests, "Vantorell.listing$$taken.log")
    write(taken, b"someone else\n")
    before = svc.text().count("Another remote service is already processing this request.")
    r = Run(svc, name, "BASEPATH:%s\nZIPOK\nWITHLOG\n" % tree, age=120, done=False)
    with open(taken, "rb") as f:
        equal(f.read(), b"someone else\n", "taken: the other log is left alone")
    equal(listing_files(svc, r.base), ["Vantorell.listing$$taken.log"], "taken: nothing listed")
    svc.wait_output(b"already processing", 5)
    out = svc.text()
    check(out.count("Another remote service is already processing this request.") > before and
          re.search(r"Listing exception: [^\n]*: Another remote service is already processing "
                    r"this request\.", out), "taken: listing exception on the console")


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="listing_model_")
    try:
        trees = os.path.join(root, "trees")
        rich = os.path.join(trees, "rich")
        rich_tree(rich)
        split = os.path.join(trees, "split")
        split_tree(split)
        sel = os.path.join(trees, "sel")
        selection_tree(sel)

        svc = Service(os.path.join(root, "svc5"), threads=5)
        first = svc.global_log().split(b"\n")[0].decode("utf-8")
        m = re.fullmatch(re.escape(os.path.basename(PROGRAM)) + r" Started at (.+)", first)
        check(bool(m), "global log: first line %r" % first)
        stamp = re.escape(m.group(1)) if m else r"\S+ \S+"
        svc.stamp = re.compile(re.sub(r"\\?\d", r"\\d", stamp) + " ")
        try:
            scenario_text_rich(svc, rich)
            scenario_text_plain(svc, rich)
            scenario_split(svc, split)
            scenario_marked(svc, split)
            scenario_no_zipok(svc, split)
            scenario_order(svc)
            scenario_selections(svc, sel)
            scenario_indexed(svc, rich, 5)
            scenario_indexed_missing(svc)
            scenario_log_taken(svc, split)
        finally:
            equal(svc.stop(), 0, "service exit code")
        svc1 = Service(os.path.join(root, "svc1"), threads=1)
        svc1.stamp = svc.stamp
        try:
            scenario_indexed_single(svc1, rich)
        finally:
            equal(svc1.stop(), 0, "service exit code")
    finally:
        if os.environ.get("KEEP_LISTING_MODEL"):
            print("kept", root)
        else:
            os.chmod(os.path.join(root, "trees", "rich", "ro_dir"), 0o755)
            shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (CHECKS[0] - len(FAILURES), len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
