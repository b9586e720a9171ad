#!/usr/bin/env python3
"""A TLS HTTP server for the network client tests.

Usage: tls_http_server.py CERT KEY PORTFILE LOGFILE

Listens on 127.0.0.1 (a free port, written to PORTFILE once listening),
serves one connection at a time and logs what it sees to LOGFILE: the
server name of every hello ("SNI <name>"), each request head ("REQ" and
the head) and failed hand-shakes ("FAIL <reason>"). Ends when its standard
input closes or after two minutes.
"""
import os
import select
import socket
import ssl
import sys
import threading
import time


def main():
    cert, key, port_file, log_file = sys.argv[1:5]
    log = open(log_file, "a", buffering=1)
    lock = threading.Lock()

    def write(line):
        with lock:
            log.write(line + "\n")

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    def on_sni(sock, name, context):
        write("SNI %s" % name)

    ctx.sni_callback = on_sni
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, port_file)

    deadline = time.time() + 120
    while time.time() < deadline:
        ready, _, _ = select.select([listener, sys.stdin], [], [], 0.5)
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            break
        if listener not in ready:
            continue
        raw, _ = listener.accept()
        raw.settimeout(10)
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            write("FAIL %s" % e)
            raw.close()
            continue
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            head = data.split(b"\r\n\r\n")[0].decode("latin-1")
            write("REQ " + head.replace("\r\n", " | "))
            path = head.split(" ")[1] if " " in head else "/"
            if path == "/to-http":
                reply = ("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/x\r\n"
                         "Content-Length: 0\r\n\r\n" % port)
            else:
                body = "hello over tls"
                reply = ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                         % (len(body), body))
            conn.sendall(reply.encode("latin-1"))
            try:
                conn.unwrap()
            except (ssl.SSLError, OSError):
                pass
        except (ssl.SSLError, OSError) as e:
            write("FAIL %s" % e)
        finally:
            conn.close()


if __name__ == "__main__":
    main()
