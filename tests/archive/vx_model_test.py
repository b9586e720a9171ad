#!/usr/bin/python3
"""The Vx formats checked against a model written here from the format
description alone: Python's own reader and writer of single and multi-file
Vx streams (snappy, lzma, AES-256 in WinZip counter mode from the
cryptography package). Streams of each side are read by the other, for every
compression with and without encryption, versions 1 to 3 of the single
stream, a metadata block, the older 96-byte directory records, and archives
that our side changed in place (entries deleted and added).

Usage: vx_model_test.py PATH_TO_VX_TOOL
"""
import hashlib
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile

import snappy
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TOOL = sys.argv[1]
SINGLE, MULTI = b"RKVXXVKR", b"RKVXMULT"
AES, SNAPPY, LZMA1, MD5, END = 0x01000001, 0x03000001, 0x03000002, 0x02000001, 0x04000001
HEAD = struct.Struct("<8sHHiqqqqIIIIiqqqiiHHIiHHHiHI")
assert HEAD.size == 128


def crc(data):
    """The stored check value: the CRC-32 register without its inversions."""
    import zlib
    return zlib.crc32(data) ^ 0xFFFFFFFF


class Keystream:
    """WinZip AES-256: PBKDF2-HMAC-SHA1 (1000 rounds) over password and salt,
    AES in counter mode with a little-endian counter from 1."""

    def __init__(self, password, salt):
        key = hashlib.pbkdf2_hmac("sha1", password, salt, 1000, 66)[:32]
        self.enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        self.counter, self.buffer = 0, b""

    def apply(self, data):
        if len(self.buffer) < len(data):
            blocks = (len(data) - len(self.buffer) + 15) // 16
            counters = b"".join((self.counter + 1 + i).to_bytes(16, "little")
                                for i in range(blocks))
            self.counter += blocks
            self.buffer += self.enc.update(counters)
        stream, self.buffer = self.buffer[:len(data)], self.buffer[len(data):]
        mixed = int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")
        return mixed.to_bytes(len(data), "little")


def lzma_raw(data):
    alone = lzma.compress(data, format=lzma.FORMAT_ALONE,
                          filters=[{"id": lzma.FILTER_LZMA1, "preset": 1}])
    return alone[:5] + alone[13:]


def unlzma_raw(raw):
    return lzma.decompress(raw[:5] + b"\xff" * 8 + raw[5:], format=lzma.FORMAT_ALONE)


def write_single(data, name=b"", level=1, password=None, meta=None, extra=b"",
                 version=3, piece=1 << 20, lzma_block=100000):
    encrypted = password is not None and len(data) > 0
    if not data:
        level = 0
    salt = os.urandom(16) if encrypted else b""
    if meta is not None and encrypted:
        meta = write_single(meta, level=0, password=password)
    meta = meta or b""
    extra = extra if version >= 3 else b""
    pre = 128 + len(name) + len(meta) + len(extra)
    data_pos = pre + (16 if encrypted else 0)
    ks = Keystream(password, salt) if encrypted else None
    enc = ks.apply if ks else (lambda b: b)
    body = b""
    if level == 0:
        body = enc(data)
        algo = 0
    elif level == 1:
        algo = SNAPPY
        for i in range(0, len(data), piece):
            p = data[i:i + piece]
            payload = snappy.compress(snappy.compress(p))
            body += struct.pack("<ii", len(payload), len(p)) + enc(payload)
    else:
        algo = LZMA1
        raw = lzma_raw(data)
        for i in range(0, len(raw), lzma_block):
            chunk = raw[i:i + lzma_block]
            body += struct.pack("<ii", len(chunk), -1) + enc(chunk)
    xlen = len(extra)
    fields = [SINGLE, version, 0, 0, 128, 16 if encrypted else 0, len(data), 16,
              AES if encrypted else 0, algo, MD5,
              crc(password) if encrypted else 0, len(name), 1, 2, 3,
              pre if encrypted else -1, data_pos, 0, xlen & 0xFFFF,
              crc(name) if name else 0, 0x20, 0, 0, 0, len(meta), xlen >> 16, 0]
    head = HEAD.pack(*fields)
    head = head[:124] + struct.pack("<I", crc(head[:124]) if version >= 2 else 0)
    end = struct.pack("<iI", -1, END) + hashlib.md5(data).digest()
    return head + name + meta + extra + salt + body + end


def read_single(vx, password=None):
    h = HEAD.unpack(vx[:128])
    (magic, version, _, _, hsize, csize, osize, hashsize, calgo, zalgo, _, pcheck, nlen,
     _, _, _, coff, doff, _, xlo, _, _, _, _, _, msize, xhi, hcrc) = h
    assert magic == SINGLE and hsize == 128 and 1 <= version <= 3 and hashsize == 16
    if version >= 2:
        assert hcrc == crc(vx[:124]), "header CRC"
    xlen = (xlo | xhi << 16) if version >= 3 else 0
    name = vx[128:128 + nlen]
    meta = vx[128 + nlen:128 + nlen + msize] if version >= 3 else None
    pre = 128 + nlen + msize + xlen
    extra = vx[128 + nlen + msize:pre]
    ks = None
    data_pos = pre
    if calgo == AES:
        assert pcheck == crc(password), "password check"
        cpos = coff if version >= 3 and coff > 0 else pre
        ks = Keystream(password, vx[cpos:cpos + csize])
        data_pos = cpos + csize
    if version >= 3 and doff > 0:
        data_pos = doff
    dec = ks.apply if ks else (lambda b: b)
    pos = data_pos
    if zalgo == 0:
        data = dec(vx[pos:pos + osize])
        pos += osize
    else:
        data, raw = b"", b""
        while True:
            v1, v2 = struct.unpack("<iI", vx[pos:pos + 8])
            if v1 == -1 and v2 == END:
                break
            payload = dec(vx[pos + 8:pos + 8 + v1])
            pos += 8 + v1
            if zalgo == SNAPPY:
                piece = snappy.uncompress(snappy.uncompress(payload))
                assert len(piece) == v2
                data += piece
            else:
                raw += payload
        if zalgo == LZMA1:
            data = unlzma_raw(raw)
    v1, v2 = struct.unpack("<iI", vx[pos:pos + 8])
    assert (v1, v2) == (-1, END), "end block"
    assert vx[pos + 8:pos + 24] == hashlib.md5(data).digest(), "digest"
    assert pos + 24 == len(vx), "stream length"
    if meta and calgo == AES:
        meta = read_single(meta, password)[0]
    return data, name, meta, extra


def write_multi(files, level=1, password=None, legacy=False):
    head = HEAD.pack(MULTI, 1, 47, 0, 128, 0, 0, 0, AES if password else 0,
                     {0: 0, 1: SNAPPY}.get(level, LZMA1), MD5,
                     crc(password) if password else 0, 0, 0, 0, 0, 0, 0,
                     96 if legacy else 100, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    head = head[:124] + struct.pack("<I", crc(head[:124]))
    out, records = head, b""
    for name, data, extra in files:
        vx = write_single(data, name, level, password, extra=extra)
        offset = len(out) + 16
        out += b"VXSTREAM" + struct.pack("<q", -1) + vx
        rec = struct.pack("<BqqqqqqIiiiHHHi", 0, offset, len(vx), len(data), 10, 20, 30,
                          0, level, len(name), 0x20, 0, 0, 0, 1)
        if legacy:
            # Flags clear, the extra-text length at 75, nothing at 79.
            rec = rec[:71] + struct.pack("<iIi", 0, len(extra), 0) + b"\0" * 13
        else:
            rec += struct.pack("<Iiq", AES if password else 0, len(extra), 0) + b"\0" * 9
        records += rec + name + extra
    size = struct.pack("<q", len(records))
    return out + b"VXDIRECT" + size + records + b"VXDIREND" + size


def read_multi(vx, password=None):
    h = HEAD.unpack(vx[:128])
    assert h[0] == MULTI and h[1] == 1 and h[4] == 128 and h[18] == 100
    assert vx[-16:-8] == b"VXDIREND"
    size = struct.unpack("<q", vx[-8:])[0]
    dir_at = len(vx) - size - 32
    assert vx[dir_at:dir_at + 8] == b"VXDIRECT"
    d, at, out, end = vx[dir_at + 16:dir_at + 16 + size], 0, [], 128
    while at < size:
        (deleted, offset, csize, osize, _, _, _, _, _, nlen, _, _, _, _, flags, calgo, xlen,
         net) = struct.unpack("<BqqqqqqIiiiHHHiIiq", d[at:at + 91])
        assert d[at + 91:at + 100] == b"\0" * 9 and flags == 1
        name = d[at + 100:at + 100 + nlen]
        extra = d[at + 100 + nlen:at + 100 + nlen + xlen]
        at += 100 + nlen + xlen
        # The parts lie back to back, and the directory follows the last.
        assert offset - 16 == end, "parts not back to back"
        end = offset + csize
        tag, part_size = struct.unpack("<8sq", vx[offset - 16:offset])
        if deleted:
            # A freed part keeps its space.
            assert (tag, part_size) == (b"FREESAC\0", csize)
            out.append((name, None, extra))
            continue
        assert (tag, part_size) == (b"VXSTREAM", -1)
        data = read_single(vx[offset:offset + csize], password)[0]
        assert len(data) == osize
        out.append((name, data, extra))
    assert at == size and end == dir_at
    return out


def sample(seed, size):
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefgh") for _ in range(rnd.randint(2, 8))) for _ in range(300)]
    return b" ".join(rnd.choice(words) for _ in range(size // 5))[:size]


def tool(*args):
    run = subprocess.run([TOOL, *args], capture_output=True)
    if run.returncode != 0:
        raise RuntimeError(f"{args[0]}: {run.stderr.decode().strip()}")
    return run.stdout.decode()


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        files = [(b"docs/a.txt", sample(1, 300000), b"first"), (b"empty", b"", b""),
                 (b"b.bin", os.urandom(70000), b""), (b"big/c.txt", sample(2, 5 << 20), b"")]
        for i, (_, data, _) in enumerate(files):
            open(f"{tmp}/in{i}", "wb").write(data)
        for level in (0, 1, 2):
            for password in (None, b"pw"):
                case = f"level {level}, {'AES' if password else 'plain'}"
                pw = password.decode() if password else "-"
                # Ours, read by the model.
                args = [f"{n.decode()}={tmp}/in{i}" for i, (n, _, _) in enumerate(files)]
                tool("pack", f"{tmp}/ours.vx", str(level), pw, *args)
                got = read_multi(open(f"{tmp}/ours.vx", "rb").read(), password)
                ok = [(n, d) for n, d, _ in got] == [(n, d) for n, d, _ in files]
                ok = ok and [x for _, _, x in got] == [b"x-" + n for n, _, _ in files]
                # The model's, read by ours (96-byte records too).
                for legacy in (False, True):
                    open(f"{tmp}/model.vx", "wb").write(write_multi(files, level, password, legacy))
                    os.makedirs(f"{tmp}/out", exist_ok=True)
                    lines = tool("unpack", f"{tmp}/model.vx", pw, f"{tmp}/out").splitlines()
                    for i, (name, data, extra) in enumerate(files):
                        fields = lines[i].split(" ", 3)
                        ok = ok and fields[1] == name.decode() and int(fields[2]) == len(data)
                        ok = ok and fields[3] == extra.decode()
                        ok = ok and open(f"{tmp}/out/{i}", "rb").read() == data
                # Single streams of every version, with a metadata block.
                meta = b"Lo:root g:root m:0644"
                for version in (1, 2, 3):
                    vx = write_single(files[0][1], b"n.txt", level, password, meta=meta,
                                      extra=b"xt", version=version)
                    open(f"{tmp}/s.vx", "wb").write(vx)
                    tool("sunpack", f"{tmp}/s.vx", pw, f"{tmp}/s.out", f"{tmp}/s.meta")
                    ok = ok and open(f"{tmp}/s.out", "rb").read() == files[0][1]
                    if version == 3:
                        ok = ok and open(f"{tmp}/s.meta", "rb").read() == meta
                open(f"{tmp}/m", "wb").write(meta)
                tool("spack", f"{tmp}/s2.vx", str(level), pw, "dir/n.txt", f"{tmp}/in0", f"{tmp}/m")
                data, name, got_meta, _ = read_single(open(f"{tmp}/s2.vx", "rb").read(), password)
                ok = ok and data == files[0][1] and name == b"dir/n.txt" and got_meta == meta
                print(("ok   " if ok else "FAIL ") + case)
                failures += not ok
        # Ours changed in place (a file deleted in the middle, the last one
        # cut off, one added), read by the model.
        for level, password in ((1, None), (2, b"pw")):
            pw = password.decode() if password else "-"
            args = [f"{n.decode()}={tmp}/in{i}" for i, (n, _, _) in enumerate(files)]
            tool("pack", f"{tmp}/ch.vx", str(level), pw, *args)
            tool("delete", f"{tmp}/ch.vx", "1")
            tool("delete", f"{tmp}/ch.vx", "3")
            tool("add", f"{tmp}/ch.vx", str(level), pw, "added/\u00e9.txt", f"{tmp}/in0")
            got = read_multi(open(f"{tmp}/ch.vx", "rb").read(), password)
            want = [(files[0][0], files[0][1]), None, (files[2][0], files[2][1]),
                    ("added/\u00e9.txt".encode(), files[0][1])]
            ok = [None if d is None else (n, d) for n, d, _ in got] == want
            try:
                tool("delete", f"{tmp}/ch.vx", "1")
                ok = False
            except RuntimeError as e:
                ok = ok and "File has already been deleted" in str(e)
            print(("ok   " if ok else "FAIL ") + f"changed in place, level {level}")
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
