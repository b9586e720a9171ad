#!/usr/bin/env python3
"""The service against clients that mean harm, each attack for a while on a
fresh service: its memory (resident set, sampled every second), how long
"status.php" takes for a fresh client meanwhile, and how long a SIGTERM then
takes to end the service.

Attacks:
  idle          nothing (the figures to compare with)
  header-flood  4 connections sending header lines without end
  slow-clients  300 connections sending one header line every 4 s
  lazy-pipe     a pipe client that never reads, while 4 clients load "/"
                (each load sends it a status record)
  refused-pipe  5 pipe clients of user "nobody" sending 100 MiB messages
                (needs root)
  pipe-flood    1,000 pipe connections at once
  conn-flood    2,000 web connections at once, each sending a request and
                opened again as soon as it is closed, in rounds, then
                quiet for the last fifth of the time (the growth is what
                stays once the flood is over); from "nobody" as root
  page-guess    8 clients guessing the web administration password from
                one address (target: the passwords looked at fall below
                1 per second within a minute)
  pipe-hold     16 pipe connections each of "nobody", "daemon", "bin" and
                "sys" held open while root connects and sends a command
                every second (target: every one taken; needs root)
  sftp-idle     200 idle TCP connections to the SFTP port (from 50 loopback
                addresses, closed ones opened again) while a real user logs
                in every 3 s (target: each log-in within 2 s)
  sftp-guess    10 clients from one address guessing passwords (target: the
                failures fall below 1 per second within a minute)
  sftp-packet   4 logged-in sessions each announcing an SFTP packet of
                256 MiB and streaming its bytes (target: each session ends
                at once, the memory stays)
  (the SFTP attacks need sshpass and OpenSSH's sftp client)

Usage: hostile_clients.py <service program> [seconds per attack, default 60]
       [attack ...]
"""
import base64
import encodings.idna  # noqa: F401 (children that change their user cannot load it)
import os
import pwd
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ALL = ["idle", "header-flood", "slow-clients", "lazy-pipe", "refused-pipe", "pipe-flood",
       "conn-flood", "page-guess", "pipe-hold", "sftp-idle", "sftp-guess", "sftp-packet"]
SFTP_PORT = 18937


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


ADMIN_PASSWORD = "the-admin-password"


def settings(sftp_base=None):
    """Settings with the web administration password (typed in plain) and,
    with an SFTP base folder, the SFTP server on for user "real"."""
    values = '<Value Name="WebAdminPassword" Type="2">%s</Value>' % ADMIN_PASSWORD
    if sftp_base is not None:
        values += ('<Value Name="ActivateSFTPServer" Type="1">1</Value>'
                   '<Value Name="SFTPPort" Type="1">%d</Value>'
                   '<Value Name="SFTPUserNames" Type="2">real</Value>'
                   '<Value Name="SFTPPassword0" Type="2">real-password</Value>'
                   '<Value Name="SFTPBaseFolders" Type="2">%s</Value>' % (SFTP_PORT, sftp_base))
    return ('<?xml version="1.0" encoding="ISO8859-1"?>\n<XMLReg><Key Name="HKEY_LOCAL_MACHINE">'
            '<Key Name="Software"><Key Name="Vantorell">%s</Key></Key></Key></XMLReg>\n' % values)


def as_user(name):
    """In a child: become user Name (as root), else stay who we are."""
    if os.geteuid() != 0:
        return
    user = pwd.getpwnam(name)
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)


class Service:
    def __init__(self, program, sftp=False):
        self.work = tempfile.mkdtemp(prefix="vantorell-hostile-")
        self.home = os.path.join(self.work, "home")
        self.temp = os.path.join(self.work, "temp")
        os.makedirs(self.home)
        os.makedirs(self.temp)
        self.notes = []
        if sftp:
            os.makedirs(os.path.join(self.work, "sftp"))
        os.makedirs(os.path.join(self.home, ".Vantorell"), 0o700)
        with open(os.path.join(self.home, ".Vantorell", "VantorellRemoteService.xml"), "w") as f:
            f.write(settings(os.path.join(self.work, "sftp") if sftp else None))
        os.chmod(self.temp, 0o755)
        os.chmod(self.work, 0o755)
        env = dict(os.environ, HOME=self.home, TEMP=self.temp, TMP=self.temp, TMPDIR=self.temp)
        self.out = open(os.path.join(self.work, "out"), "w+")
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + 30
        while time.time() < deadline:
            self.out.seek(0)
            text = self.out.read()
            if "To stop, enter q" in text:
                self.port = int(re.search(r"Active on Port (\d+)", text).group(1))
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the service did not start")
        if sftp:
            while "SFTP Server Listening" not in self.output() and time.time() < deadline:
                time.sleep(0.05)
        self.pipe = os.path.join(self.temp, "VantorellRemoteServiceCommPipe")
        while not os.path.exists(self.pipe) and time.time() < deadline:
            time.sleep(0.05)

    def output(self):
        self.out.seek(0)
        return self.out.read()

    def stop_ms(self):
        start = time.time()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        return (time.time() - start) * 1000

    def cleanup(self):
        subprocess.run(["rm", "-rf", self.work])


def status_ms(port):
    start = time.time()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /status.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        if b"Remote Service running" not in data:
            return None
    except OSError:
        return None
    return (time.time() - start) * 1000


def frame(payload):
    return b"***RKMSG" + struct.pack("<I", len(payload)) + payload + b"**MSGEND"


def header_flood(service, stop):
    chunk = b"X-A: b\r\n" * 8192

    def one():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", service.port)) as s:
                    s.sendall(b"GET / HTTP/1.1\r\n")
                    while not stop.is_set():
                        s.sendall(chunk)
            except OSError:
                time.sleep(0.01)
    return [threading.Thread(target=one) for _ in range(4)]


def slow_clients(service, stop):
    def run():
        socks = [None] * 300
        while not stop.is_set():
            for i in range(len(socks)):
                try:
                    if socks[i] is None:
                        socks[i] = socket.create_connection(("127.0.0.1", service.port))
                        socks[i].sendall(b"GET /status.php HTTP/1.1\r\nHost: localhost\r\n")
                    socks[i].sendall(b"X-Slow: 1\r\n")
                except OSError:
                    if socks[i] is not None:
                        socks[i].close()
                    socks[i] = None
            stop.wait(4)
        for s in socks:
            if s is not None:
                s.close()
    return [threading.Thread(target=run)]


def lazy_pipe(service, stop):
    def lazy():
        s = None
        while not stop.is_set():
            try:
                if s is None:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(service.pipe)
                s.sendall(frame(b"NOOP"))  # not silent, never reading
            except OSError:
                if s is not None:
                    s.close()
                s = None
            stop.wait(20)
        if s is not None:
            s.close()

    def loader():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", service.port)) as s:
                    f = s.makefile("rb")
                    while not stop.is_set():
                        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                        length = 0
                        while True:
                            line = f.readline()
                            if line in (b"\r\n", b""):
                                break
                            if line.lower().startswith(b"content-length:"):
                                length = int(line.split(b":")[1])
                        f.read(length)
            except OSError:
                time.sleep(0.01)
    return [threading.Thread(target=lazy)] + [threading.Thread(target=loader) for _ in range(4)]


def refused_pipe(service, stop):
    nobody = pwd.getpwnam("nobody")
    pids = []
    for _ in range(5):
        pid = os.fork()
        if pid == 0:
            try:
                os.setgroups([])
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
                big = b"***RKMSG" + struct.pack("<I", 100 * 1024 * 1024)
                block = b"x" * (1 << 20)
                while True:
                    try:
                        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        s.connect(service.pipe)
                        while True:
                            s.sendall(big)
                            for _ in range(100):
                                s.sendall(block)
                            s.sendall(b"**MSGEND")
                    except OSError:
                        time.sleep(0.05)
            finally:
                os._exit(0)
        pids.append(pid)

    def reaper():
        stop.wait()
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return [threading.Thread(target=reaper)]


def still_open(socks, flags=0):
    """The sockets the server has not closed (the others are closed here);
    what a server sent is read (or only peeked at, with MSG_PEEK)."""
    alive = []
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(65536, flags) == b"":
                s.close()
                continue
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        alive.append(s)
    return alive


def pipe_flood(service, stop):
    def run():
        socks = []
        while not stop.is_set():
            while len(socks) < 1000 and not stop.is_set():
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(service.pipe)
                    socks.append(s)
                except OSError:
                    break
            stop.wait(1)
            # The ones the server closed are opened again.
            socks = still_open(socks, socket.MSG_PEEK)
        for s in socks:
            s.close()
    return [threading.Thread(target=run)]


def forked(body):
    """Runs Body in a child process; the thread returned kills it at the
    stop (or waits for it when it ends by itself)."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            body()
        except BaseException as e:  # said, the child ends
            print("  child: %r" % e, flush=True)
            code = 1
        finally:
            os._exit(code)
    return pid


def reap(pids, stop, kill=True):
    def run():
        stop.wait()
        for pid in pids:
            if kill:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os.waitpid(pid, 0)
    return threading.Thread(target=run)


def conn_flood(service, stop):
    flood_for = SECONDS * 0.8
    request = b"GET /status.php HTTP/1.1\r\nHost: localhost\r\n\r\n"

    def body():
        resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
        as_user("nobody")
        end = time.time() + flood_for
        made = 0
        while time.time() < end:
            round_end = min(end, time.time() + flood_for / 4)
            socks = []
            while time.time() < round_end:
                socks = still_open(socks)
                while len(socks) < 2000:
                    try:
                        s = socket.create_connection(("127.0.0.1", service.port), timeout=2)
                        s.sendall(request)
                        socks.append(s)
                        made += 1
                    except OSError:
                        break
                time.sleep(0.01)
            for s in socks:
                s.close()
        print("  conn-flood: %d connections in %.0f s, then quiet" % (made, flood_for), flush=True)
    return [reap([forked(body)], stop, kill=False)]


def page_guess(service, stop):
    counts = {}
    lock = threading.Lock()

    def ask(password, source="127.0.0.1", method="GET", user="admin"):
        auth = base64.b64encode((user + ":" + password).encode()).decode()
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=30,
                                          source_address=(source, 0)) as s:
                # A Host other than this machine's: the password is asked.
                s.sendall(("%s /terminate.php HTTP/1.1\r\nHost: 192.0.2.1:8949\r\n"
                           "Authorization: Basic %s\r\nConnection: close\r\n\r\n"
                           % (method, auth)).encode())
                head = s.recv(64)
            return int(head.split()[1])
        except (OSError, IndexError, ValueError):
            return 0

    def guess(n):
        i = 0
        while not stop.is_set():
            code = ask("guess-%d-%d" % (n, i))
            with lock:
                counts[code] = counts.get(code, 0) + 1
            i += 1

    def count():
        start = time.time()
        marks = []
        right = {}
        while not stop.wait(1):
            with lock:
                marks.append((time.time() - start, counts.get(401, 0)))
            if len(marks) % 5 == 0:
                # The right password from another address, under the name
                # the guesses use and under another (HEAD acts on nothing).
                for user in ("admin", "owner"):
                    right[user] = ask(ADMIN_PASSWORD, "127.0.0.2", "HEAD", user)
        if marks:
            def rate(a, b):
                window = [c for t, c in marks if a <= t < b]
                return (window[-1] - window[0]) / max(1, len(window) - 1) if len(window) > 1 else 0
            last = marks[-1][0]
            print("  page-guess: %d passwords looked at, replies %s; looked at per second: "
                  "first 10 s %.1f, last 10 s %.1f (target: below 1 within a minute); the right "
                  "one from another address at the last look: %s"
                  % (marks[-1][1], dict(sorted(counts.items())), rate(0, 10),
                     rate(last - 10, last + 1), right), flush=True)
    return [threading.Thread(target=guess, args=(n,)) for n in range(8)] + \
        [threading.Thread(target=count)]


def pipe_hold(service, stop):
    def holder(name):
        def body():
            as_user(name)
            socks = []
            while True:
                socks = still_open(socks, socket.MSG_PEEK)
                while len(socks) < 16:
                    try:
                        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        s.connect(service.pipe)
                        socks.append(s)
                    except OSError:
                        break
                time.sleep(0.5)
        return forked(body)
    pids = [holder(name) for name in ("nobody", "daemon", "bin", "sys")]

    def root():
        stop.wait(2)
        sent = taken = 0
        while not stop.is_set():
            ok = False
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(service.pipe)
                    s.sendall(frame(b"NOOP"))
                    time.sleep(0.3)
                    s.setblocking(False)
                    try:
                        ok = s.recv(65536, socket.MSG_PEEK) != b""
                    except BlockingIOError:
                        ok = True
            except OSError:
                pass
            # A try that met the service's stop does not count.
            if service.proc.poll() is None:
                sent += 1
                taken += 1 if ok else 0
            stop.wait(1)
        print("  pipe-hold: root's connections taken %d of %d, commands received %d "
              "(target: all)" % (taken, sent, service.output().count("Cmd: NOOP")), flush=True)
    return [reap(pids, stop), threading.Thread(target=root)]


def sftp_packet(service, stop):
    def session(results):
        proc = subprocess.Popen(
            ["sshpass", "-p", "real-password", "ssh", "-oBatchMode=no",
             "-oPubkeyAuthentication=no", "-oPreferredAuthentications=password",
             "-oNumberOfPasswordPrompts=1", "-oStrictHostKeyChecking=no",
             "-oUserKnownHostsFile=/dev/null", "-p", str(SFTP_PORT), "-s", "real@127.0.0.1",
             "sftp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        sent = 0
        try:
            proc.stdin.write(struct.pack(">IBI", 5, 1, 3))  # SSH_FXP_INIT, version 3
            proc.stdin.flush()
            if len(proc.stdout.read(9)) != 9:
                results.append("no version")
                return
            # An SSH_FXP_WRITE of 256 MiB less one byte, streamed.
            proc.stdin.write(struct.pack(">IB", 0x0FFFFFFF, 6))
            block = b"x" * (1 << 20)
            while not stop.is_set() and sent < 255:
                proc.stdin.write(block)
                proc.stdin.flush()
                sent += 1
            results.append("%d MiB" % sent)
        except (OSError, ValueError):
            results.append("ended after %d MiB" % sent)
        finally:
            try:
                proc.kill()
            except OSError:
                pass
            proc.wait()

    results = []
    sessions = [threading.Thread(target=session, args=(results,)) for _ in range(4)]

    def report():
        stop.wait()
        for t in sessions:
            t.join()
        print("  sftp-packet: sessions %s (target: each ends at once)" % ", ".join(results),
              flush=True)
    return sessions + [threading.Thread(target=report)]


def sftp_client(work, source, password, timeout=30):
    """One sftp session from Source running "pwd"; (seconds, exit code)."""
    start = time.time()
    try:
        done = subprocess.run(
            ["sshpass", "-p", password, "sftp", "-oBatchMode=no", "-oPubkeyAuthentication=no",
             "-oPreferredAuthentications=password", "-oNumberOfPasswordPrompts=1",
             "-oStrictHostKeyChecking=no", "-oUserKnownHostsFile=/dev/null",
             "-oBindAddress=" + source, "-oConnectTimeout=20", "-P", str(SFTP_PORT), "-b", "-",
             "real@127.0.0.1"], input=b"pwd\n", stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, timeout=timeout, cwd=work)
        code = done.returncode
    except subprocess.TimeoutExpired:
        code = -1
    return time.time() - start, code


def sftp_idle(service, stop):
    def hold():
        socks = []
        while not stop.is_set():
            socks = still_open(socks)
            while len(socks) < 200 and not stop.is_set():
                try:
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.bind(("127.0.1.%d" % (1 + len(socks) % 50), 0))
                    s.connect(("127.0.0.1", SFTP_PORT))
                    socks.append(s)
                except OSError:
                    break
            stop.wait(1)
        for s in socks:
            s.close()

    def real():
        stop.wait(3)
        while not stop.is_set():
            took, code = sftp_client(service.work, "127.0.0.1", "real-password")
            service.notes.append((took, code))
            stop.wait(3)

    def report():
        stop.wait()
        if service.notes:
            worst = max(t for t, _ in service.notes)
            failed = sum(1 for _, c in service.notes if c != 0)
            print("  sftp-idle: %d real log-ins, slowest %.2f s, %d failed (target: within 2 s)"
                  % (len(service.notes), worst, failed), flush=True)
    return [threading.Thread(target=hold), threading.Thread(target=real),
            threading.Thread(target=report)]


def sftp_guess(service, stop):
    def guess(n):
        i = 0
        while not stop.is_set():
            sftp_client(service.work, "127.0.0.9", "guess-%d-%d" % (n, i), timeout=60)
            i += 1

    def count():
        start = time.time()
        marks = []
        while not stop.wait(1):
            marks.append((time.time() - start,
                          service.output().count("Authentication Failed, type: 4")))
        if marks:
            def rate(a, b):
                window = [c for t, c in marks if a <= t < b]
                return (window[-1] - window[0]) / max(1, len(window) - 1) if len(window) > 1 else 0
            last = marks[-1][0]
            print("  sftp-guess: %d failures; per second: first 10 s %.1f, 50-60 s %.1f, "
                  "last 10 s %.1f (target: below 1 within a minute)"
                  % (marks[-1][1], rate(0, 10), rate(50, 60), rate(last - 10, last + 1)),
                  flush=True)
    return [threading.Thread(target=guess, args=(n,)) for n in range(10)] + \
        [threading.Thread(target=count)]


ATTACKS = {
    "idle": lambda service, stop: [],
    "header-flood": header_flood,
    "slow-clients": slow_clients,
    "lazy-pipe": lazy_pipe,
    "refused-pipe": refused_pipe,
    "pipe-flood": pipe_flood,
    "conn-flood": conn_flood,
    "page-guess": page_guess,
    "pipe-hold": pipe_hold,
    "sftp-idle": sftp_idle,
    "sftp-guess": sftp_guess,
    "sftp-packet": sftp_packet,
}
SECONDS = 60


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    global SECONDS
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    SECONDS = seconds
    attacks = sys.argv[3:] or ALL
    print("%d s per attack; %d processors, load %s" %
          (seconds, os.cpu_count(), open("/proc/loadavg").read().split()[0]))
    print("%-13s %9s %9s %9s %9s %12s %9s" %
          ("attack", "RSS start", "RSS max", "RSS end", "growth", "status max", "stop"))
    for name in attacks:
        if name in ("refused-pipe", "pipe-hold") and os.geteuid() != 0:
            print("%-13s needs root" % name)
            continue
        service = Service(program, sftp=name.startswith("sftp-"))
        try:
            time.sleep(1)
            start = rss_mb(service.proc.pid)
            stop = threading.Event()
            threads = ATTACKS[name](service, stop)
            for t in threads:
                t.start()
            peak = start
            worst_status = 0.0
            failures = 0
            end_time = time.time() + seconds
            while time.time() < end_time:
                time.sleep(1)
                peak = max(peak, rss_mb(service.proc.pid))
                took = status_ms(service.port)
                if took is None:
                    failures += 1
                else:
                    worst_status = max(worst_status, took)
            end = rss_mb(service.proc.pid)
            took = service.stop_ms()
            stop.set()
            for t in threads:
                t.join()
            status = "%.0f ms" % worst_status + (" (%d failed)" % failures if failures else "")
            print("%-13s %7.1f MB %7.1f MB %7.1f MB %+7.1f MB %12s %9s" %
                  (name, start, peak, end, end - start, status,
                   "%.0f ms" % took if took is not None else "no end"), flush=True)
        finally:
            if service.proc.poll() is None:
                service.proc.kill()
                service.proc.wait()
            service.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
