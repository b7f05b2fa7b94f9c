#!/usr/bin/env python3
"""Writes the FIPS module's integrity hash into a freshly linked shared
libcrypto (ELF64, little-endian), replacing the build's placeholder value.

At load the module computes HMAC-SHA256, keyed with 64 zero bytes, over
  u64le(len T) || T || u64le(len R) || R
where T is its code between BORINGSSL_bcm_text_start and _end and R its
read-only data between BORINGSSL_bcm_rodata_start and _end, and compares the
result with the 32 bytes of BORINGSSL_bcm_text_hash. This tool computes the
same value from the file and stores it in place of the placeholder.

  inject_hash.py --in-object LIB --out LIB
"""

import argparse
import hashlib
import hmac
import os
import struct
import sys
import tempfile

# The value fips_shared_support.c gives BORINGSSL_bcm_text_hash before
# injection; it is chosen to be unique so that it can be found by search.
PLACEHOLDER = bytes([
    0xae, 0x2c, 0xea, 0x2a, 0xbd, 0xa6, 0xf3, 0xec, 0x97, 0x7f, 0x9b,
    0xf6, 0x94, 0x9a, 0xfc, 0x83, 0x68, 0x27, 0xcb, 0xa0, 0xa0, 0x9f,
    0x6b, 0x6f, 0xde, 0x52, 0xcd, 0xe2, 0xcd, 0xff, 0x31, 0x80,
])
HMAC_KEY = bytes(64)

TEXT_START = "BORINGSSL_bcm_text_start"
TEXT_END = "BORINGSSL_bcm_text_end"
RODATA_START = "BORINGSSL_bcm_rodata_start"
RODATA_END = "BORINGSSL_bcm_rodata_end"
HASH_SYMBOL = "BORINGSSL_bcm_text_hash"
BOUNDS = (TEXT_START, TEXT_END, RODATA_START, RODATA_END)

PT_LOAD = 1
SHT_SYMTAB = 2
SHT_DYNSYM = 11
SHN_UNDEF = 0


class InjectError(Exception):
    pass


def _unpack(fmt, data, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise InjectError("truncated ELF file (read of %d bytes at %d)" % (size, offset))
    return struct.unpack_from(fmt, data, offset)


class Elf64:
    """The parts of an ELF64 little-endian file the hash needs: loadable
    segments and the symbol tables."""

    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF":
            raise InjectError("not an ELF file")
        if data[4] != 2:
            raise InjectError("not a 64-bit ELF file")
        if data[5] != 1:
            raise InjectError("not a little-endian ELF file")
        (self.e_type, _machine, _version, _entry, e_phoff, e_shoff, _flags,
         _ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum,
         _shstrndx) = _unpack("<HHIQQQIHHHHHH", data, 16)
        if e_phentsize != 56 or e_shentsize not in (0, 64):
            raise InjectError("unexpected ELF header entry sizes")
        self.segments = []
        for i in range(e_phnum):
            (p_type, _pflags, p_offset, p_vaddr, _paddr, p_filesz,
             _memsz, _align) = _unpack("<IIQQQQQQ", data, e_phoff + i * 56)
            if p_type == PT_LOAD:
                self.segments.append((p_vaddr, p_offset, p_filesz))
        self.sections = []
        for i in range(e_shnum):
            (_name, sh_type, _shflags, _addr, sh_offset, sh_size, sh_link,
             _info, _align, sh_entsize) = _unpack("<IIQQQQIIQQ", data, e_shoff + i * 64)
            self.sections.append((sh_type, sh_offset, sh_size, sh_link, sh_entsize))

    def _string(self, strtab_index, offset):
        _t, str_off, str_size, _l, _e = self.sections[strtab_index]
        if offset >= str_size:
            raise InjectError("symbol name outside its string table")
        start = str_off + offset
        end = self.data.find(b"\0", start, str_off + str_size)
        if end < 0:
            raise InjectError("unterminated symbol name")
        return self.data[start:end].decode("ascii", "replace")

    def defined_symbols(self, wanted):
        """Values of the wanted defined symbols from .symtab, or from .dynsym
        when the file carries no static symbol table."""
        for table_type in (SHT_SYMTAB, SHT_DYNSYM):
            tables = [s for s in self.sections if s[0] == table_type]
            if not tables:
                continue
            found = {}
            for _t, off, size, link, entsize in tables:
                if entsize != 24 or link >= len(self.sections):
                    raise InjectError("malformed symbol table")
                for pos in range(off, off + size - size % 24, 24):
                    st_name, _info, _other, st_shndx, st_value, _size = _unpack("<IBBHQQ", self.data, pos)
                    if st_shndx == SHN_UNDEF or st_name == 0:
                        continue
                    name = self._string(link, st_name)
                    if name not in wanted:
                        continue
                    if name in found and found[name] != st_value:
                        raise InjectError("symbol %s is defined twice with different values" % name)
                    found[name] = st_value
            return found
        raise InjectError("the file has no symbol table")

    def file_range(self, start, end, what):
        """File offsets of the virtual address range [start, end), which must
        lie in the file-backed part of one loadable segment."""
        if end < start:
            raise InjectError("%s: end 0x%x lies before start 0x%x" % (what, end, start))
        for vaddr, offset, filesz in self.segments:
            if vaddr <= start and end <= vaddr + filesz:
                return offset + (start - vaddr), offset + (end - vaddr)
        raise InjectError("%s: [0x%x, 0x%x) is not inside one loaded segment" % (what, start, end))


def module_hash(data, text, rodata):
    mac = hmac.new(HMAC_KEY, digestmod=hashlib.sha256)
    for lo, hi in (text, rodata):
        mac.update(struct.pack("<Q", hi - lo))
        mac.update(data[lo:hi])
    return mac.digest()


def inject(data):
    """Returns the file contents with the module hash in place of the
    placeholder, and the hash."""
    elf = Elf64(data)
    symbols = elf.defined_symbols(set(BOUNDS) | {HASH_SYMBOL})
    missing = [name for name in BOUNDS if name not in symbols]
    if missing:
        raise InjectError("bound symbols not found: %s" % ", ".join(missing))
    text = elf.file_range(symbols[TEXT_START], symbols[TEXT_END], "module text")
    rodata = elf.file_range(symbols[RODATA_START], symbols[RODATA_END], "module rodata")
    if text[1] <= text[0]:
        raise InjectError("the module text is empty")

    first = data.find(PLACEHOLDER)
    if first < 0:
        raise InjectError("placeholder hash not found (already injected, or the module changed)")
    if data.find(PLACEHOLDER, first + 1) >= 0:
        raise InjectError("placeholder hash occurs more than once")
    placeholder = (first, first + len(PLACEHOLDER))
    for lo, hi in (text, rodata):
        if placeholder[0] < hi and lo < placeholder[1]:
            raise InjectError("placeholder hash lies inside the hashed module")
    if HASH_SYMBOL in symbols:
        expected = elf.file_range(symbols[HASH_SYMBOL], symbols[HASH_SYMBOL] + 32, HASH_SYMBOL)
        if expected != placeholder:
            raise InjectError("placeholder found at offset %d, but %s is at offset %d"
                              % (first, HASH_SYMBOL, expected[0]))

    digest = module_hash(data, text, rodata)
    out = bytearray(data)
    out[placeholder[0]:placeholder[1]] = digest
    return bytes(out), digest


def write_replacing(path, data, mode):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".inject-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--in-object", required=True, help="linked shared library")
    parser.add_argument("--out", required=True, help="where to write the injected library")
    args = parser.parse_args(argv)
    try:
        with open(args.in_object, "rb") as f:
            data = f.read()
        result, digest = inject(data)
        write_replacing(args.out, result, os.stat(args.in_object).st_mode & 0o7777)
    except (InjectError, OSError) as e:
        print("inject_hash: %s: %s" % (args.in_object, e), file=sys.stderr)
        return 1
    print("inject_hash: %s: module hash %s" % (args.out, digest.hex()), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
