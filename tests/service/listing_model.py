"""An independent model of listing requests: what the service must write for
a request over a folder tree, and readers of what it did write (the text
parts, the record parts, the index file, the ZIPs that carry them, the
listing log and the global service log).

Nothing here uses the service's own code: the readers and the expected
output are built from the documented formats alone, so the end-to-end test
(listing_model_test.py) compares two independent accounts of one listing.
"""

import os
import re
import stat
import struct
import unicodedata
import zipfile

FILETIME_EPOCH = 116444736000000000

# --------------------------------------------------------------------------
# Entries as the folder search reports them.


def filetime(sec, nsec):
    """100 ns ticks since 1601; the nanoseconds are dropped before 1970."""
    if sec < 0 or not 0 <= nsec <= 999_999_999:
        nsec = 0
    return sec * 10_000_000 + nsec // 100 + FILETIME_EPOCH


def split_ns(ns):
    sec, nsec = divmod(ns, 1_000_000_000)
    return sec, nsec


def win_attributes(full, name, st):
    """Windows-style attribute bits of an entry from its lstat record."""
    mode = st.st_mode
    attr = 0x20
    if stat.S_ISDIR(mode):
        attr |= 0x10
    if len(name) > 1 and name[:1] == b"." and name[1:2] != b".":
        attr |= 0x02
    if not mode & 0o200:
        attr |= 0x01
    if stat.S_ISSOCK(mode) or stat.S_ISBLK(mode) or stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        attr |= 0x04
    if stat.S_ISLNK(mode):
        attr |= 0x400
        try:
            if stat.S_ISDIR(os.stat(full).st_mode):
                attr |= 0x10
        except OSError:
            pass
    kind = mode & 0xF000
    attr |= {0x1000: 0x100000, 0xC000: 0x400000, 0x2000: 0x200000, 0x6000: 0x200000,
             0xA000: 0x400, 0x4000: 0x10}.get(kind, 0)
    return attr


class Entry:
    def __init__(self, folder, name):
        self.name = name  # bytes
        full = os.path.join(folder, name)
        self.full = full
        try:
            st = os.lstat(full)
        except OSError:
            st = None
        if st is None:
            self.attr, self.size, self.ctime, self.mtime, self.atime = 0, -1, 0, 0, 0
            self.ident = None
            return
        self.attr = win_attributes(full, name, st)
        self.size = st.st_size
        self.ctime = filetime(*split_ns(st.st_ctime_ns))
        self.mtime = filetime(*split_ns(st.st_mtime_ns))
        self.atime = filetime(*split_ns(st.st_atime_ns))
        self.is_dir_node = stat.S_ISDIR(st.st_mode)
        try:
            target = os.stat(full)
            self.ident = (target.st_dev, target.st_ino)
        except OSError:
            self.ident = None

    @property
    def is_folder(self):
        return bool(self.attr & 0x10)


# --------------------------------------------------------------------------
# Texts: names as the listing writes them, escaping, comparison.


def listing_text(raw):
    """A name's bytes as listing text: every byte that does not begin a
    well-formed UTF-8 sequence becomes U+FFFD, the rest stays."""
    out = []
    i = 0
    n = len(raw)
    while i < n:
        b = raw[i]
        length = 0
        if b < 0x80:
            length = 1
        elif 0xC2 <= b <= 0xDF:
            length = 2
        elif 0xE0 <= b <= 0xEF:
            length = 3
        elif 0xF0 <= b <= 0xF4:
            length = 4
        if length and i + length <= n:
            try:
                out.append(raw[i:i + length].decode("utf-8"))
                i += length
                continue
            except UnicodeDecodeError:
                pass
        out.append("\ufffd")
        i += 1
    return "".join(out)


def escape_control(data):
    out = bytearray()
    for b in data:
        if b < 32:
            out += bytes((255, b + 32))
        elif b == 255:
            out += b"\xff\xff"
        else:
            out.append(b)
    return bytes(out)


def escape_name(data):
    """A name line: control characters escaped, and a first '"' or ':' too,
    so that no name reads as a record line."""
    if data[:1] in (b'"', b":"):
        return bytes((255, data[0] + 32)) + escape_control(data[1:])
    return escape_control(data)


def _cmp(a, b):
    return (a > b) - (a < b)


def _chars_no_case(a, b):
    return _cmp(a.lower(), b.lower()) or _cmp(a, b)


def compare_text_nfc(a, b, no_normalize=False):
    """Case-insensitive for ASCII letters, digits and blank; NFC for the rest."""
    n = min(len(a), len(b))
    if n == 0:
        return _cmp(len(a), len(b))
    for i in range(n):
        ca, cb = a[i], b[i]
        oa, ob = ord(ca), ord(cb)
        result = _cmp(oa, ob)
        if result == 0:
            continue
        if oa > 31 and ob > 31:
            if oa > 122 or ob > 122:
                result = _chars_no_case(ca, cb)
            elif not ((ca.isascii() and ca.isalnum()) or ca == " ") or \
                    not ((cb.isascii() and cb.isalnum()) or cb == " "):
                result = _chars_no_case(ca, cb)
            else:
                result = _cmp(ca.upper(), cb.upper())
        if result == 0:
            continue
        if no_normalize or (oa <= 128 and ob <= 128):
            return result
        return compare_text_nfc(unicodedata.normalize("NFC", a),
                                unicodedata.normalize("NFC", b), True)
    return _cmp(len(a), len(b))


def sort_names(names):
    """Raw names sorted as the walk orders subfolders."""
    import functools
    return sorted(names, key=functools.cmp_to_key(
        lambda x, y: compare_text_nfc(listing_text(x), listing_text(y))))


# --------------------------------------------------------------------------
# Masks and the listing selection.


def _fold(c):
    if "a" <= c <= "z":
        return c.upper()
    if ord(c) > 127:
        u = c.upper()
        return u if len(u) == 1 else c
    return c


def _fold_text(t):
    return "".join(_fold(c) for c in t)


def wildcard_match(text, mask):
    """'*' any run, '?' one character, literals case-insensitive, whole text."""
    if "*" not in mask and "?" not in mask:
        return compare_text_nfc(text, mask) == 0
    t, m = text.lower(), mask.lower()
    memo = {}

    def go(i, j):
        key = (i, j)
        if key in memo:
            return memo[key]
        if j == len(m):
            r = i == len(t)
        elif m[j] == "*":
            r = go(i, j + 1) or (i < len(t) and go(i + 1, j))
        elif i < len(t) and (m[j] == "?" or m[j] == t[i]):
            r = go(i + 1, j + 1)
        else:
            r = False
        memo[key] = r
        return r
    return go(0, 0)


def _strip_common(item, rel):
    i = 0
    while i < len(item) and i < len(rel) and _fold(item[i]) == _fold(rel[i]):
        i += 1
    return item[i:], rel[i:]


def matches_mask_list(name, rel, text, default):
    items = text if text.strip() else default
    for item in re.split(r"[;\r\n]", items):
        item = item.strip(" \t\r\n\0")
        if not item:
            continue
        if item in ("(all)", "(alle)"):
            return True
        if item in ("(none)", "(keine)"):
            return False
        if ("/" in item or "\\" in item) and rel:
            ri, rr = _strip_common(item, rel)
            if not ri and not rr:
                return True
            if not ri and rr.startswith("/"):
                return True
            if ri and wildcard_match(rr, ri):
                return True
            continue
        if item.startswith(".") and "?" not in item and "*" not in item:
            item = "*" + item
        if wildcard_match(name, item):
            return True
    return False


def matches_mask_objects(name, rel, masks, default):
    if not masks:
        return default
    for mask in masks:
        if "/" in mask and rel:
            rm, rr = _strip_common(mask, rel)
            if not rm and (not rr or rr.startswith("/")):
                return True
            if ("/" in rm) != ("/" in rr):
                continue
            if wildcard_match(rr, rm):
                return True
            continue
        if wildcard_match(name, mask):
            return True
    return False


def comma_list(text):
    """String-list comma text: ',' separates; quotes; blanks end an item."""
    items = []
    i, n = 0, len(text)
    while i < n:
        while i < n and text[i] <= " ":
            i += 1
        if i >= n:
            break
        if text[i] == '"':
            i += 1
            buf = []
            while i < n:
                if text[i] == '"':
                    if i + 1 < n and text[i + 1] == '"':
                        buf.append('"')
                        i += 2
                        continue
                    i += 1
                    break
                buf.append(text[i])
                i += 1
            item = "".join(buf)
        else:
            j = i
            while j < n and text[j] > " " and text[j] != ",":
                j += 1
            item = text[i:j]
            i = j
        items.append(item)
        while i < n and text[i] <= " " and text[i] != ",":
            i += 1
        if i < n and text[i] == ",":
            i += 1
            if i >= n:
                items.append("")
    return items


class Selection:
    def __init__(self, req):
        self.include = req.include
        self.exclude = req.exclude
        # The item lists are looked up without regard to case.
        fold = lambda items: [_fold_text(i) for i in items] if items else items
        self.add_items = fold(req.add_items)
        self.add_items_uc = fold(req.add_items_uc)
        self.excluded_items = fold(req.excluded_items)
        self.folder_masks = req.folder_masks
        self.has_sel = req.has_subfolder_selection
        sel = req.subfolder_selection
        self.exclusion = sel[:5] == "//?//"
        if self.exclusion:
            sel = sel[5:]
        left, _, right = sel.partition("/")
        self.sides = []
        for text, base in ((left, req.left_path), (right, req.right_path)):
            self.sides.append(self._prepare(comma_list(_fold_text(text)) if text else [],
                                            base.replace("/", "\\")))
        if self.exclusion and not self.sides[0] and not self.sides[1]:
            self.has_sel = False

    def _prepare(self, entries, base):
        side = []
        for e in entries:
            files = None
            marker = 0
            allsub = False
            if "<" in e:
                at = e.index("<")
                files = "|" + e[at + 1:-1] + "|"
                e = e[:at]
            if e.endswith("?"):
                marker = 1
                e = e[:-1]
            if e.endswith("*"):
                allsub = True
                e = e[:-1]
            if base and base != "\\":
                fb = _fold_text(base)
                if _fold_text(e).startswith(fb) and (fb.endswith("\\") or len(e) <= len(fb)
                                                     or e[len(fb)] == "\\"):
                    e = e[len(fb):]
                    if not e.startswith("\\"):
                        e = "\\" + e
                    e = re.sub(r"\\+", r"\\", e)
            side.append((e, allsub, marker, files))
        return side

    def is_folder_included(self, name, rel):
        if not self.folder_masks:
            passes = True
        else:
            passes = matches_mask_list(name, rel, self.folder_masks, "*")
        if passes and matches_mask_objects(name, rel, self.exclude, False):
            passes = False
        if not passes and self.add_items_uc and len(rel) > 1 and rel.startswith("/"):
            if _fold_text(rel[1:]) in self.add_items_uc:
                passes = True
        return passes

    def _search(self, side, p):
        level = 0
        for e, allsub, marker, files in side:
            pl = p
            if e == "\\" and pl == "":
                e = ""
            if pl == "\\" and e == "":
                pl = ""
            L, N = len(pl), len(e)
            if L == N and pl == e:
                level = marker + 1
                if self.exclusion and level == 1 and (not allsub or files):
                    return 0
            elif 0 < N < L and pl.startswith(e) and (e.endswith("\\") or pl[N] == "\\"):
                if allsub:
                    level = marker + 1
            elif L < N and not self.exclusion and L > 0 and e.startswith(pl) and \
                    (e[L] == "\\" or pl.endswith("\\")):
                return 1
            if level == 1:
                return level
        return level

    def selected_level(self, path, name):
        if not self.has_sel and not self.excluded_items:
            return 1
        if not name:
            return 1
        p = (_fold_text(path + "/" + name) if path else "/" + _fold_text(name)).replace("/", "\\")
        if not self.has_sel:
            level = 1
        else:
            level = self._search(self.sides[0], p)
            if self.exclusion and self.sides[0]:
                level = 0 if level == 1 else 1
            if level != 1 and (not self.exclusion or self.sides[1]):
                level = self._search(self.sides[1], p)
                if self.exclusion and self.sides[1]:
                    level = 0 if level == 1 else 1
        if level == 0 and self.add_items:
            q = p[1:] if p[:1] in "/\\" else p
            while q:
                if q in self.add_items:
                    level = 1
                    break
                q = q.rpartition("\\")[0]
        if level == 1 and self.excluded_items:
            q = p[1:] if p[:1] in "/\\" else p
            if q and not (self.add_items and q in self.add_items) and q in self.excluded_items:
                level = 0
        return level


# --------------------------------------------------------------------------
# The request text.


class Request:
    KEYS = ["SPLITAFTER:", "BASEPATH:", "ZIPOK", "INCLUDE:", "EXCLUDE:", "ADDITEMS:",
            "ADDITEMSUC:", "EXCLUDEITEMS:", "SUBFOLDERS", "LEFTPATHHERE:", "RIGHTPATHHERE:",
            "ONLYSELECTED", "FOLLOWDIRSYMLINKS", "FOLDERMASKS:", "ScanWholeTreeForFolderMasks",
            "IncludeAllSubfoldersOfMatchingFolders", "NEWINDEXEDFORMAT",
            "WITHSECURITY(ONLYFOLDERS)", "WITHSECURITY(ALLITEMS)", "WITHLOG", "SECURITYSINCE:"]

    def __init__(self, text, request_folder, minimum_split=100_000):
        # Line breaks are CR LF, LF or CR; a byte-order mark is dropped.
        if text.startswith("\ufeff"):
            text = text[1:]
        self.lines = re.split(r"\r\n|\r|\n", text)
        if self.lines[-1] == "":
            self.lines.pop()
        self.split_after = 0
        self.base_path = request_folder
        self.zip_ok = False
        self.include = self.exclude = self.add_items = None
        self.add_items_uc = self.excluded_items = None
        self.subfolder_selection = ""
        self.has_subfolder_selection = False
        self.left_path = self.right_path = ""
        self.folder_masks = ""
        self.scan_whole_tree = self.include_all_subfolders = False
        self.indexed = self.with_log = False
        at = 0

        def line():
            return self.lines[at] if at < len(self.lines) else None

        for key in self.KEYS:
            cur = line()
            if cur is None:
                break
            used = True
            if key == "SPLITAFTER:" and cur[:11] == key:
                m = re.match(r"\s*([+-]?\d+)\s*$", cur[11:111])
                self.split_after = int(m.group(1)) if m else 0
            elif key == "BASEPATH:" and cur.startswith(key):
                self.base_path = cur[len(key):]
            elif key == "ZIPOK" and cur == key:
                self.zip_ok = True
            elif key in ("INCLUDE:", "EXCLUDE:", "ADDITEMS:", "ADDITEMSUC:", "EXCLUDEITEMS:") \
                    and cur.startswith(key):
                attr = {"INCLUDE:": "include", "EXCLUDE:": "exclude", "ADDITEMS:": "add_items",
                        "ADDITEMSUC:": "add_items_uc", "EXCLUDEITEMS:": "excluded_items"}[key]
                setattr(self, attr, comma_list(cur[len(key):]))
            elif key == "SUBFOLDERS" and (cur.startswith("SUBFOLDERSV8:") or
                                          cur.startswith("SUBFOLDERS:")):
                self.subfolder_selection = cur.split(":", 1)[1]
                self.has_subfolder_selection = True
            elif key in ("LEFTPATHHERE:", "RIGHTPATHHERE:", "FOLDERMASKS:", "SECURITYSINCE:") \
                    and cur.startswith(key):
                value = cur[len(key):]
                if key == "LEFTPATHHERE:":
                    self.left_path = value
                elif key == "RIGHTPATHHERE:":
                    self.right_path = value
                elif key == "FOLDERMASKS:":
                    self.folder_masks = value
            elif key in ("ONLYSELECTED", "FOLLOWDIRSYMLINKS") and cur == key:
                pass
            elif key == "ScanWholeTreeForFolderMasks" and cur == key:
                self.scan_whole_tree = True
            elif key == "IncludeAllSubfoldersOfMatchingFolders" and cur == key:
                self.include_all_subfolders = True
            elif key in ("NEWINDEXEDFORMAT", "WITHSECURITY(ONLYFOLDERS)",
                         "WITHSECURITY(ALLITEMS)") and cur == key:
                self.indexed = True
            elif key == "WITHLOG" and cur == key:
                self.with_log = True
            else:
                used = False
            if used:
                at += 1
        if self.split_after == 0:
            self.split_after = 2_000_000
        elif self.split_after < minimum_split:
            self.split_after = minimum_split


def base_name(request_path):
    """The request path with the first "request" (any case) of its file-name
    part removed."""
    folder, name = os.path.split(request_path)
    at = name.lower().find("request")
    if at >= 0:
        name = name[:at] + name[at + 7:]
    return os.path.join(folder, name)


# --------------------------------------------------------------------------
# The walk model.


class Folder:
    """One walked folder as the listing must show it."""

    def __init__(self, rel):
        self.rel = rel  # listing text of the relative path
        self.entries = []  # Entry objects in the order written
        self.error = None


class WalkModel:
    """The folders a listing walks, in walk order, with their entries.
    `parts` (text format) holds each part's folders."""

    def __init__(self, req, request_path, split=False):
        self.req = req
        self.base = req.base_path
        self.sel = Selection(req)
        self.request_name = os.fsencode(os.path.basename(request_path))
        self.base_file = os.fsencode(os.path.basename(base_name(request_path)))
        self.split = split
        self.parts = []

    def run(self):
        self.next_part_start = b""
        while True:
            self.resume_after = self.next_part_start
            self.next_part_start = b""
            if self.resume_after and not self.resume_after.endswith(b"/"):
                self.resume_after += b"/"
            self.split_state = 0
            self.part_entries = 0
            self.folders = []
            base_ident = os.stat(self.base)
            self.traverse(b"", bool(self.req.folder_masks), 0,
                          [(base_ident.st_dev, base_ident.st_ino)])
            self.parts.append((self.folders, self.next_part_start))
            if not self.next_part_start or not self.split:
                return self

    def traverse(self, rel, outside, depth, ancestry):
        writing = not self.resume_after
        folder = Folder(listing_text(rel))
        self.folders.append(folder)
        full = os.fsencode(self.base) + rel
        try:
            names = os.listdir(full)
        except OSError as e:
            folder.error = e
            return
        subs = []
        for name in names:
            if name in (b".", b"..") or name == self.request_name or \
                    name.startswith(self.base_file):
                continue
            entry = Entry(full, name)
            if writing or entry.is_folder:
                folder.entries.append(entry)
                if writing:
                    self.part_entries += 1
            if entry.is_folder:
                subs.append(entry)
        by_name = {e.name: e for e in subs}
        stop = False
        for name in sort_names([e.name for e in subs]):
            if stop:
                break
            path = rel + b"/" + name
            skipped = False
            if not writing:
                if path + b"/" == self.resume_after:
                    skipped = True
                    writing = True
                    self.resume_after = b""
                elif self.resume_after.startswith(path + b"/"):
                    writing = True
                else:
                    component = self.resume_after[len(rel) + 1:].split(b"/")[0]
                    if compare_text_nfc(listing_text(name), listing_text(component)) < 0:
                        skipped = True
                    else:
                        writing = True
                        self.resume_after = b""
            text_path = listing_text(path)
            text_name = listing_text(name)
            parent = listing_text(rel)
            descend = (not skipped and self.sel.is_folder_included(text_name, text_path) and
                       self.sel.selected_level(parent, text_name) > 0) or \
                (bool(self.req.folder_masks) and (self.req.scan_whole_tree or not outside))
            if b"/.wine/dosdevices/" in path:
                descend = False
            ident = by_name[name].ident
            if ident is None or ident in ancestry:
                descend = False
            if descend:
                if not self.req.folder_masks:
                    child_outside = False
                elif outside:
                    child_outside = not self.sel.is_folder_included(text_name, text_path)
                elif self.req.include_all_subfolders:
                    child_outside = False
                else:
                    child_outside = not self.sel.is_folder_included(text_name, text_path)
                self.traverse(path, child_outside, depth + 1, ancestry + [ident])
            if self.split and self.split_state == 2:
                stop = True
                if not self.next_part_start:
                    self.next_part_start = path
        if self.split and self.part_entries > self.req.split_after:
            self.split_state = 2


# --------------------------------------------------------------------------
# Readers of what the service wrote.


class FormatError(Exception):
    pass


ATTR_LINE = re.compile(rb"^A:([0-9A-F]{8})S:([0-9A-F]{8})([0-9A-F]{8})M:([0-9A-F]{8})"
                       rb"([0-9A-F]{8})R:([0-9A-F]{8})$")


class TextPart:
    def __init__(self, data):
        if data.startswith(b"\xef\xbb\xbf"):
            raise FormatError("text part begins with a byte-order mark")
        if b"\r" in data:
            raise FormatError("text part holds a carriage return")
        if not data.endswith(b"\n"):
            raise FormatError("text part does not end with a line end")
        lines = data[:-1].split(b"\n")
        if lines[:2] != [b'"VER":1.5', b'"SEP":/']:
            raise FormatError("first lines %r" % lines[:2])
        if lines[-1] not in (b":::END", b":::PARTEND"):
            raise FormatError("last line %r" % lines[-1])
        self.part_end = lines[-1] == b":::PARTEND"
        self.folders = []  # (path bytes, [(name bytes, (A, size, mtime, R))], [err lines])
        i = 2
        body = lines[:-1]
        while i < len(body):
            line = body[i]
            if not line.startswith(b'"DIR":'):
                raise FormatError("line %d: expected a folder line, got %r" % (i + 1, line))
            entries, errors = [], []
            self.folders.append((line[6:], entries, errors))
            i += 1
            while i < len(body):
                if i + 1 < len(body) and ATTR_LINE.match(body[i + 1]):
                    m = ATTR_LINE.match(body[i + 1])
                    v = [int(x, 16) for x in m.groups()]
                    entries.append((body[i], (v[0], (v[1] << 32) | v[2], (v[3] << 32) | v[4],
                                              v[5])))
                    i += 2
                elif body[i].startswith(b'"ERR":'):
                    errors.append(body[i][6:])
                    i += 1
                elif body[i].startswith(b'"DIR":'):
                    break
                else:
                    raise FormatError("line %d: %r is neither an entry nor a folder" %
                                      (i + 1, body[i]))


def read_records(data):
    records = []
    at = 0
    while at < len(data):
        if len(data) - at < 5:
            raise FormatError("record header cut at %d" % at)
        length, rtype = struct.unpack_from("<IB", data, at)
        if length < 5 or at + length > len(data):
            raise FormatError("record length %d at %d" % (length, at))
        records.append((at, chr(rtype), data[at + 5:at + length]))
        at += length
    return records


class RecordPart:
    """One "-thread!N.bin" part: folders with their entries."""

    def __init__(self, data):
        recs = read_records(data)
        if not recs or recs[0][1] != "B" or recs[0][2] != b"VER2.2, DELIM:/":
            raise FormatError("first record %r" % (recs[:1],))
        if recs[-1][1] != "E" or recs[-1][2] != b"":
            raise FormatError("last record %r" % (recs[-1:],))
        self.folders = []  # (offset, path bytes, [(name, block)], [W/T])
        for at, rtype, payload in recs[1:-1]:
            if rtype == "D":
                self.folders.append((at, payload, [], []))
            elif not self.folders:
                raise FormatError("record %s before any folder" % rtype)
            elif rtype == "I":
                if len(payload) < 44:
                    raise FormatError("entry record of %d bytes" % len(payload))
                block = struct.unpack_from("<IIqqqqI", payload, 0)
                if block[0] != 44:
                    raise FormatError("entry block size %d" % block[0])
                self.folders[-1][2].append((payload[44:], block))
            elif rtype in ("W", "T"):
                self.folders[-1][3].append((rtype, payload))
            else:
                raise FormatError("unexpected record type %r" % rtype)
            if rtype in ("B", "E"):
                raise FormatError("record %s inside a part" % rtype)


def read_index(data):
    entries = []
    at = 0
    while at < len(data):
        if len(data) - at < 7:
            raise FormatError("index entry header cut at %d" % at)
        length, position, thread = struct.unpack_from("<HiB", data, at)
        path = data[at + 7:at + 7 + length]
        if len(path) != length:
            raise FormatError("index path cut at %d" % at)
        entries.append((path, position, thread))
        at += 7 + length
    return entries


def zip_members(path):
    """(name, data) of every entry, after checking each entry's headers."""
    out = []
    with open(path, "rb") as raw:
        blob = raw.read()
    with zipfile.ZipFile(path) as z:
        if z.testzip() is not None:
            raise FormatError("%s: CRC error" % path)
        for info in z.infolist():
            if info.compress_type != zipfile.ZIP_DEFLATED:
                raise FormatError("%s: entry %s not deflated" % (path, info.filename))
            if "/" in info.filename or "\\" in info.filename:
                raise FormatError("%s: entry stored with a folder: %s" % (path, info.filename))
            for where, extra in (("central", info.extra),
                                 ("local", _local_extra(blob, info.header_offset))):
                name = _unicode_name(extra)
                if name != info.filename:
                    raise FormatError("%s: %s Unicode name block %r for %s" %
                                      (path, where, name, info.filename))
            out.append((info.filename, z.read(info)))
    return out


def _local_extra(blob, offset):
    sig, = struct.unpack_from("<I", blob, offset)
    if sig != 0x04034B50:
        raise FormatError("no local header at %d" % offset)
    n, m = struct.unpack_from("<HH", blob, offset + 26)
    return blob[offset + 30 + n:offset + 30 + n + m]


def _unicode_name(extra):
    at = 0
    while at + 4 <= len(extra):
        hid, size = struct.unpack_from("<HH", extra, at)
        data = extra[at + 4:at + 4 + size]
        if hid == 0x554E and data[:4] == b"NUCX":
            count, = struct.unpack_from("<i", data, 4)
            return data[8:8 + 2 * count].decode("utf-16-le")
        at += 4 + size
    return None
