#!/usr/bin/env python3
"""A TLS client for the network tests' TLS server side.

Usage: tls_client.py HOST PORT MODE SERVER_NAME [CAFILE]

Connects to HOST:PORT, sends "hello from python" and a line feed after
the hand-shake and prints "version=<protocol>" and what the server sends
until it closes. MODE "insecure" checks nothing; "pinned" trusts CAFILE only
and checks that the certificate names SERVER_NAME; "tls1" offers TLS 1.0
only, unchecked. A failed hand-shake prints "ERROR <reason>" and exits 3.
"""
import socket
import ssl
import sys


def main():
    host, port, mode, server_name = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if mode == "pinned":
        ctx.load_verify_locations(cafile=sys.argv[5])
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if mode == "tls1":
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1
    raw = socket.create_connection((host, port), timeout=20)
    try:
        conn = ctx.wrap_socket(raw, server_hostname=server_name)
    except (ssl.SSLError, OSError) as e:
        print("ERROR %s" % e, flush=True)
        return 3
    conn.sendall(b"hello from python\n")
    received = b""
    while True:
        data = conn.recv(4096)
        if not data:
            break
        received += data
    print("version=%s" % conn.version())
    sys.stdout.write(received.decode("utf-8", "replace"))
    try:
        conn.unwrap()
    except (ssl.SSLError, OSError):
        pass
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
