#!/usr/bin/env python3
"""Lowers the glibc an ELF file asks for to 2.28, for the portable build.

    elf-versions.py patch FILE...           rewrite the files in place
    elf-versions.py check GLIBC-DIR COMPAT FILE...

patch: every reference to a glibc symbol version newer than GLIBC_2.28
(GLIBC_2.34's pthread_create, GLIBC_2.33's stat, ...) becomes an unversioned
reference, which the dynamic linker binds to the symbol's default version on
whichever glibc runs the program, and those version requirements become
requirements of GLIBC_2.2.5, so a glibc without them loads the file all the
same.

check: fails unless every file needs nothing newer than GLIBC_2.28 (objdump -p
and -T show none), and every
symbol made unversioned exists on glibc 2.28: exported by GLIBC-DIR's glibc
libraries at a version of 2.28 or older (pthread_create@GLIBC_2.2.5), or
defined by the COMPAT library (stat, gettid, ...).
"""
import re
import struct
import subprocess
import sys

SHT_DYNSYM = 11
SHT_GNU_VERNEED = 0x6FFFFFFE
SHT_GNU_VERSYM = 0x6FFFFFFF
LIMIT = (2, 28)


def glibc_version(name):
    m = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.(\d+))?", name)
    return (int(m[1]), int(m[2])) if m else None


class Elf:
    def __init__(self, path, data):
        self.path, self.data = path, data
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise SystemExit(f"{path}: not a 64-bit little-endian ELF file")
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def section(self, kind):
        for s in self.sections:
            if s[1] == kind:
                return s
        return None

    def cstr(self, strtab, offset):
        start = self.sections[strtab][4] + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def verneed(self):
        """(file, version name, index, offset of the vernaux entry, flags) of every requirement."""
        sec = self.section(SHT_GNU_VERNEED)
        if sec is None:
            return []
        out, off, strtab = [], sec[4], sec[6]
        while True:
            _, cnt, file, aux, nxt = struct.unpack_from("<HHIII", self.data, off)
            a = off + aux
            for _ in range(cnt):
                _, flags, other, name, anext = struct.unpack_from("<IHHII", self.data, a)
                out.append((self.cstr(strtab, file), self.cstr(strtab, name), other, a, flags))
                if anext == 0:
                    break
                a += anext
            if nxt == 0:
                return out
            off += nxt

    def undefined(self, copies=False):
        """(symbol name, versym offset, version index) of every undefined dynamic symbol (with copies:
        of the executable's copies of library data too, which name their library's version)."""
        dynsym, versym = self.section(SHT_DYNSYM), self.section(SHT_GNU_VERSYM)
        if dynsym is None or versym is None:
            return []
        out = []
        for i in range(dynsym[5] // 24):
            name, _, _, shndx, _, _ = struct.unpack_from("<IBBHQQ", self.data, dynsym[4] + i * 24)
            if name == 0 or (shndx != 0 and not copies):
                continue
            voff = versym[4] + i * 2
            out.append((self.cstr(dynsym[6], name), voff, struct.unpack_from("<H", self.data, voff)[0] & 0x7FFF))
        return out


def too_new(elf):
    return {e[2]: e for e in elf.verneed() if (v := glibc_version(e[1])) and v > LIMIT}


def elf_hash(name):
    h = 0
    for c in name.encode():
        h = (h << 4) + c
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


BASE = "GLIBC_2.2.5"


def patch(path):
    with open(path, "rb") as f:
        elf = Elf(path, bytearray(f.read()))
    new = too_new(elf)
    if not new:
        return
    # Each requirement of a too new version becomes one of GLIBC_2.2.5, which every x86-64 glibc
    # library defines (a missing version, even a weak one, makes glibc print a warning at every
    # start). Its index is then used by no symbol.
    verneed = elf.section(SHT_GNU_VERNEED)
    strtab = elf.sections[verneed[6]]
    at = elf.data.find(BASE.encode() + b"\0", strtab[4], strtab[4] + strtab[5])
    if at < 0:
        raise SystemExit(f"{path}: no {BASE} string to point the requirements at")
    for _, _, _, offset, _ in new.values():
        struct.pack_into("<I", elf.data, offset, elf_hash(BASE))
        struct.pack_into("<I", elf.data, offset + 8, at - strtab[4])
    changed = []
    for name, voff, index in elf.undefined(copies=True):
        if index in new:
            struct.pack_into("<H", elf.data, voff, 1)
            changed.append(f"{name}@{new[index][1]}")
    with open(path, "wb") as f:
        f.write(elf.data)
    print(f"{path}: unversioned {', '.join(sorted(changed))}")


def exported(path):
    """name -> versions of the symbols a shared library defines, from objdump -T."""
    out = {}
    text = subprocess.run(["objdump", "-T", path], check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        parts = line.split()
        if len(parts) < 5 or not re.fullmatch(r"[0-9a-f]{16}", parts[0]):
            continue
        section = next((p for p in parts[1:] if p.startswith((".", "*"))), "*UND*")
        if section in ("*UND*", "*ABS*") and section != "*ABS*":
            continue
        out.setdefault(parts[-1], set()).add(parts[-2].strip("()"))
    return out


GLIBC_LIBS = ("libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
              "ld-linux-x86-64.so.2")


def check(glibc_dir, compat, paths):
    names, old = set(), set()
    for lib in GLIBC_LIBS:
        for name, versions in exported(f"{glibc_dir}/{lib}").items():
            names.add(name)
            if any((v := glibc_version(x)) and v <= LIMIT for x in versions):
                old.add(name)
    provided = set(exported(compat))
    bad = []
    for path in paths:
        with open(path, "rb") as f:
            elf = Elf(path, f.read())
        for file, name, _, _, _ in elf.verneed():
            if (v := glibc_version(name)) and v > LIMIT:
                bad.append(f"{path}: needs {name} of {file}")
        for name, _, index in elf.undefined():
            if index in (0, 1) and name in names and name not in old and name not in provided:
                bad.append(f"{path}: {name} is neither in glibc 2.28 nor in {compat}")
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "patch":
        for p in argv[2:]:
            patch(p)
        return 0
    if len(argv) >= 4 and argv[1] == "check":
        return check(argv[2], argv[3], argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
