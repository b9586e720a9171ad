#!/usr/bin/env python3
"""Checks the ZIP engine's ciphers against models that share no code with them.

WinZip AES (AE-2): PBKDF2-HMAC-SHA1 (1000 iterations) gives the AES key, the
HMAC key and a 2-byte verifier; the data is AES-CTR with a 64-bit little-endian
counter starting at 1 (AES-ECB of the counter blocks), authenticated by the
first 10 bytes of HMAC-SHA1 over the encrypted bytes. The model uses Debian's
python3-cryptography. Real peers: 7z extracts an AES entry we encrypted, and
Python's zipfile reads a traditionally encrypted entry we encrypted.

Usage: cipher_model_test.py PATH_TO_zip_crypto_tool
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TOOL = None


def tool(*args):
    out = subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout
    return [bytes.fromhex(x) if x != "-" and all(c in "0123456789abcdef" for c in x) else
            (b"" if x == "-" else x) for x in out.split()]


def hx(data):
    return data.hex() if data else "-"


def derive(password, salt, key_length):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA1(), length=2 * key_length + 2, salt=salt,
                     iterations=1000)
    d = kdf.derive(password)
    return d[:key_length], d[key_length:2 * key_length], d[2 * key_length:]


def ctr(key, data):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    blocks = (len(data) + 15) // 16
    stream = b"".join(enc.update(struct.pack("<Q", i + 1) + bytes(8)) for i in range(blocks))
    return bytes(a ^ b for a, b in zip(data, stream))


def mac10(key, data):
    h = hmac.HMAC(key, hashes.SHA1())
    h.update(data)
    return h.finalize()[:10]


def model_encrypt(bits, password, salt, plain):
    kl = bits // 8
    aes_key, hmac_key, verifier = derive(password, salt, kl)
    data = ctr(aes_key, plain)
    return salt + verifier, data, mac10(hmac_key, data)


def local_and_central(name, method, flags, crc, csize, usize, extra, offset):
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 51, flags, method, 0, 0x5821, crc, csize,
                        usize, len(name), len(extra)) + name + extra
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0333, 51, flags, method, 0, 0x5821,
                          crc, csize, usize, len(name), len(extra), 0, 0, 0, 0o100644 << 16,
                          offset) + name + extra
    return local, central


def single_entry_zip(name, method, flags, crc, payload, usize, extra):
    local, central = local_and_central(name, method, flags, crc, len(payload), usize, extra, 0)
    body = local + payload
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    return body + central + end


class WinZipAes(unittest.TestCase):
    def test_our_output_decrypts_under_the_model(self):
        for bits in (128, 192, 256):
            kl = bits // 8
            for n in (0, 1, 15, 16, 17, 4099):
                plain = os.urandom(n)
                header, data, code = tool("aes-encrypt", str(bits), hx(b"pass word"), hx(plain))
                self.assertEqual(len(header), kl // 2 + 2)
                salt, verifier = header[:kl // 2], header[kl // 2:]
                self.assertNotIn(255, salt)
                aes_key, hmac_key, want_verifier = derive(b"pass word", salt, kl)
                self.assertEqual(verifier, want_verifier)
                self.assertEqual(ctr(aes_key, data), plain, (bits, n))
                self.assertEqual(code, mac10(hmac_key, data), (bits, n))

    def test_given_salt_gives_the_models_bytes_exactly(self):
        for bits in (128, 192, 256):
            salt = bytes(range(1, bits // 16 + 1))
            plain = b"The quick brown fox jumps over the lazy dog" * 7
            ours = tool("aes-encrypt", str(bits), hx(b"k\xc3\xa9y"), hx(plain), hx(salt))
            self.assertEqual(tuple(ours), model_encrypt(bits, b"k\xc3\xa9y", salt, plain))

    def test_model_output_decrypts_here_and_is_checked(self):
        for bits in (128, 192, 256):
            salt = os.urandom(bits // 16)
            plain = os.urandom(3000)
            header, data, code = model_encrypt(bits, b"right", salt, plain)
            out, status = tool("aes-decrypt", str(bits), hx(b"right"), hx(header), hx(data), hx(code))
            self.assertEqual((out, status), (plain, "ok"))
            flipped = bytearray(data)
            flipped[1000] ^= 0x80
            _, status = tool("aes-decrypt", str(bits), hx(b"right"), hx(header), hx(bytes(flipped)),
                             hx(code))
            self.assertEqual(status, "corrupt")
            wrong = next(w for w in (b"wrong", b"wrong2", b"wrong3")
                         if derive(w, salt, bits // 8)[2] != header[-2:])
            _, status = tool("aes-decrypt", str(bits), hx(wrong), hx(header), hx(data), hx(code))
            self.assertEqual(status, "badpassword")

    def test_7z_extracts_an_aes_entry_we_encrypted(self):
        sevenzip = shutil.which("7z")
        if not sevenzip:
            self.skipTest("7z is not installed")
        plain = os.urandom(5000) + b"end of entry"
        header, data, code = tool("aes-encrypt", "256", hx(b"zip-pass"), hx(plain))
        extra = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, 0)
        archive = single_entry_zip(b"entry.bin", 99, 1, 0, header + data + code, len(plain), extra)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "aes.zip")
            with open(path, "wb") as f:
                f.write(archive)
            got = subprocess.run([sevenzip, "x", "-so", "-pzip-pass", path], check=True,
                                 capture_output=True).stdout
            self.assertEqual(got, plain)
            bad = subprocess.run([sevenzip, "x", "-so", "-pnot-it", path], capture_output=True)
            self.assertNotEqual(bad.returncode, 0)


class AesStrings(unittest.TestCase):
    def model_decrypt(self, password, blob, trailer):
        salt = bytes(16)
        if trailer and len(blob) > 20:
            cand, stored = blob[-20:-4], struct.unpack("<I", blob[-4:])[0]
            if (zlib.crc32(cand) ^ 0xFFFFFFFF) == stored:
                salt, blob = cand, blob[:-20]
        return ctr(derive(password, salt, 32)[0], blob)

    def test_both_forms_under_the_model(self):
        plain = b"user name \xc3\xa9 and more text than one block"
        with_trailer, = tool("string-encrypt", hx(b"pw"), "1", hx(plain))
        self.assertEqual(len(with_trailer), len(plain) + 20)
        self.assertEqual(self.model_decrypt(b"pw", with_trailer, True), plain)
        without, = tool("string-encrypt", hx(b"pw"), "0", hx(plain))
        self.assertEqual(without, ctr(derive(b"pw", bytes(16), 32)[0], plain))

    def test_model_strings_decrypt_here(self):
        plain = b"stored password"
        salt = bytes(x % 255 for x in os.urandom(16))
        blob = ctr(derive(b"pw", salt, 32)[0], plain) + salt + struct.pack(
            "<I", zlib.crc32(salt) ^ 0xFFFFFFFF)
        self.assertEqual(tool("string-decrypt", hx(b"pw"), "1", hx(blob))[0], plain)
        # A trailer whose checksum does not fit is data, decrypted with the zero salt.
        broken = blob[:-1] + bytes([blob[-1] ^ 1])
        self.assertEqual(tool("string-decrypt", hx(b"pw"), "1", hx(broken))[0],
                         ctr(derive(b"pw", bytes(16), 32)[0], broken))


class TraditionalPkware(unittest.TestCase):
    def test_zipfile_reads_an_entry_we_encrypted(self):
        plain = b"traditional encryption, checked by a real reader " * 40
        crc = zlib.crc32(plain)
        payload, = tool("pkware-encrypt", hx(b"old secret"), "%02x" % (crc >> 24), hx(plain))
        archive = single_entry_zip(b"old.txt", 0, 1, crc, payload, len(plain), b"")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "old.zip")
            with open(path, "wb") as f:
                f.write(archive)
            with zipfile.ZipFile(path) as z:
                self.assertEqual(z.read("old.txt", pwd=b"old secret"), plain)
                with self.assertRaises(RuntimeError):
                    z.read("old.txt", pwd=b"other secret")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
