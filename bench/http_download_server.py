#!/usr/bin/env python3
"""The server side of bench/http_download.sh.

Usage: http_download_server.py PORTFILE BYTES [CERT KEY]

Listens on 127.0.0.1 (a free port, written to PORTFILE), over TLS when a
certificate and key are given, and answers every GET with BYTES bytes
(Content-Length given) sent from memory in 1 MiB pieces. Ends when its
standard input closes.
"""
import os
import select
import socket
import ssl
import sys
import threading


def serve(conn, size):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        piece = memoryview(b"v" * (1 << 20))
        left = size
        while left > 0:
            n = min(left, len(piece))
            conn.sendall(piece[:n])
            left -= n
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        while conn.recv(65536):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port_file, size = sys.argv[1], int(sys.argv[2])
    ctx = None
    if len(sys.argv) > 4:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            return
        if listener in ready:
            conn, _ = listener.accept()
            if ctx is not None:
                try:
                    conn = ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    conn.close()
                    continue
            threading.Thread(target=serve, args=(conn, size), daemon=True).start()


if __name__ == "__main__":
    main()
