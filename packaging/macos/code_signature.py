#!/usr/bin/env python3
"""Ad hoc code signatures of 64-bit Mach-O executables, made and checked
without a Mac.

  code_signature.py sign FILE --identifier ID [--info-plist]
      Signs the thin executable FILE in place, as `codesign -s -` does:
      a CodeDirectory of SHA-256 hashes of its 4 KiB pages, an empty
      requirement set and an empty signature wrapper, at the end of
      __LINKEDIT. An earlier signature is replaced; an unsigned file gets an
      LC_CODE_SIGNATURE in the room left after its load commands.
      --info-plist binds __TEXT,__info_plist as the Info.plist slot.

  code_signature.py verify FILE [--identifier ID] [--info-plist]
      Checks the ad hoc signature of every slice of FILE (thin or
      universal): the CodeDirectory's fields against the binary, every page
      hash, every special slot. --info-plist also asks that the Info.plist
      slot binds __TEXT,__info_plist. Prints one line a slice; exits 1 if
      any slice fails.

The format is the one of Apple's open-source cs_blobs.h (xnu) and the
Security framework: a SuperBlob indexing a CodeDirectory and other blobs,
all big-endian, in the data LC_CODE_SIGNATURE points to.
"""
import argparse
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
MH_EXECUTE = 2
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSMAGIC_REQUIREMENTS = 0xFADE0C01
CSMAGIC_EMBEDDED_ENTITLEMENTS = 0xFADE7171
CSMAGIC_EMBEDDED_DER_ENTITLEMENTS = 0xFADE7172
CSMAGIC_BLOBWRAPPER = 0xFADE0B01
CSSLOT_CODEDIRECTORY = 0
CSSLOT_INFOSLOT = 1
CSSLOT_REQUIREMENTS = 2
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
CSSLOT_SIGNATURESLOT = 0x10000
# The blob each special slot hashes, where the signature carries it; the
# Info.plist slot hashes the property list, which lies outside.
SLOT_MAGIC = {
    2: CSMAGIC_REQUIREMENTS,
    5: CSMAGIC_EMBEDDED_ENTITLEMENTS,
    7: CSMAGIC_EMBEDDED_DER_ENTITLEMENTS,
}
SLOT_NAMES = {1: "Info.plist", 2: "requirements", 3: "resources", 4: "application",
              5: "entitlements", 7: "DER entitlements"}
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_EXECSEG_MAIN_BINARY = 0x1
HASHES = {1: ("SHA-1", 20, hashlib.sha1), 2: ("SHA-256", 32, hashlib.sha256)}
CS_HASHTYPE_SHA256 = 2
# The CodeDirectory's fixed part grows with its version.
CD_HEADER_SIZES = [(0x20400, 88), (0x20300, 64), (0x20200, 52), (0x20100, 48), (0x20001, 44)]
CD_VERSION = 0x20400
PAGE_SHIFT = 12


class SignatureError(Exception):
    pass


def align(value, to):
    return (value + to - 1) // to * to


class Slice:
    """The parts of a thin 64-bit little-endian Mach-O that a signature covers."""

    def __init__(self, data):
        self.data = data
        if len(data) < 32 or struct.unpack_from("<I", data)[0] != MH_MAGIC_64:
            raise SignatureError("not a 64-bit Mach-O file")
        (_, self.cputype, _, self.filetype, self.ncmds, self.sizeofcmds, _,
         _) = struct.unpack_from("<IiiIIIII", data)
        self.arch = CPU_NAMES.get(self.cputype, "cpu %#x" % self.cputype)
        self.commands_end = 32 + self.sizeofcmds
        if self.commands_end > len(data):
            raise SignatureError("load commands run past the end of the file")
        self.segments = {}
        self.sections = {}
        self.signature_command = None  # file offset of LC_CODE_SIGNATURE
        self.first_section_offset = len(data)
        offset = 32
        for _ in range(self.ncmds):
            if offset + 8 > self.commands_end:
                raise SignatureError("load commands run past sizeofcmds")
            cmd, cmdsize = struct.unpack_from("<II", data, offset)
            if cmdsize < 8 or offset + cmdsize > self.commands_end:
                raise SignatureError("load command %#x has a bad size" % cmd)
            if cmd == LC_SEGMENT_64:
                self._segment(offset)
            elif cmd == LC_CODE_SIGNATURE:
                if self.signature_command is not None:
                    raise SignatureError("two LC_CODE_SIGNATURE commands")
                self.signature_command = offset
            offset += cmdsize
        if "__LINKEDIT" not in self.segments:
            raise SignatureError("no __LINKEDIT segment")

    def _segment(self, offset):
        name = self.data[offset + 8:offset + 24].rstrip(b"\0").decode("ascii", "replace")
        vmaddr, vmsize, fileoff, filesize, _, _, nsects, _ = struct.unpack_from(
            "<QQQQiiII", self.data, offset + 24)
        self.segments[name] = {"command": offset, "vmsize": vmsize, "fileoff": fileoff,
                               "filesize": filesize}
        for index in range(nsects):
            at = offset + 72 + 80 * index
            sectname = self.data[at:at + 16].rstrip(b"\0").decode("ascii", "replace")
            size, fileoffset = struct.unpack_from("<QI", self.data, at + 40)
            self.sections[(name, sectname)] = (fileoffset, size)
            if fileoffset:
                self.first_section_offset = min(self.first_section_offset, fileoffset)

    def signature_range(self):
        if self.signature_command is None:
            return None
        return struct.unpack_from("<II", self.data, self.signature_command + 8)

    def info_plist(self):
        where = self.sections.get(("__TEXT", "__info_plist"))
        if where is None:
            return None
        offset, size = where
        return self.data[offset:offset + size]


def slices(data):
    """(arch, bytes) of every slice of a thin or universal file."""
    magic = struct.unpack_from(">I", data)[0] if len(data) >= 4 else 0
    if magic not in (FAT_MAGIC, FAT_MAGIC_64):
        thin = Slice(data)
        return [(thin.arch, data)]
    count = struct.unpack_from(">I", data, 4)[0]
    entry, layout = (32, ">iiQQI") if magic == FAT_MAGIC_64 else (20, ">iiIII")
    found = []
    for index in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(layout, data, 8 + entry * index)
        if offset + size > len(data):
            raise SignatureError("slice %d runs past the end of the file" % index)
        found.append((CPU_NAMES.get(cputype, "cpu %#x" % cputype), data[offset:offset + size]))
    return found


def blob(magic, payload=b""):
    return struct.pack(">II", magic, 8 + len(payload)) + payload


def super_blob(entries):
    """entries: (slot type, blob bytes), in the order they are laid out."""
    offset = 12 + 8 * len(entries)
    index = b""
    for slot, data in entries:
        index += struct.pack(">II", slot, offset)
        offset += len(data)
    body = b"".join(data for _, data in entries)
    return struct.pack(">III", CSMAGIC_EMBEDDED_SIGNATURE, offset, len(entries)) + index + body


def page_hashes(data, limit, page, hasher):
    return [hasher(data[at:min(at + page, limit)]).digest() for at in range(0, limit, page)]


def sign(data, identifier, bind_info_plist):
    """The thin executable data, signed ad hoc."""
    thin = Slice(data)
    linkedit = thin.segments["__LINKEDIT"]
    text = thin.segments.get("__TEXT")
    if text is None:
        raise SignatureError("no __TEXT segment")
    info_plist = thin.info_plist()
    if bind_info_plist and info_plist is None:
        raise SignatureError("no __TEXT,__info_plist section to bind")
    out = bytearray(data)
    existing = thin.signature_range()
    if existing is not None:
        code_limit = existing[0]
        command = thin.signature_command
    else:
        # The signature's load command goes into the zeros between the load
        # commands and the first section (the linker's header padding).
        room = thin.first_section_offset - thin.commands_end
        if room < 16 or any(out[thin.commands_end:thin.commands_end + 16]):
            raise SignatureError("no room for LC_CODE_SIGNATURE after the load commands "
                                 "(link with a larger -headerpad)")
        code_limit = align(len(data), 16)
        command = thin.commands_end
        struct.pack_into("<II", out, 16, thin.ncmds + 1, thin.sizeofcmds + 16)
    if existing is None and linkedit["fileoff"] + linkedit["filesize"] != len(data):
        raise SignatureError("__LINKEDIT does not end the file")
    del out[code_limit:]
    out.extend(b"\0" * (code_limit - len(out)))

    requirements = struct.pack(">III", CSMAGIC_REQUIREMENTS, 12, 0)
    special = {CSSLOT_REQUIREMENTS: hashlib.sha256(requirements).digest()}
    if bind_info_plist:
        special[CSSLOT_INFOSLOT] = hashlib.sha256(info_plist).digest()
    special_count = max(special)
    page = 1 << PAGE_SHIFT
    code_slots = (code_limit + page - 1) // page
    ident = identifier.encode("utf-8") + b"\0"
    header = dict(CD_HEADER_SIZES)[CD_VERSION]
    hash_offset = header + len(ident) + 32 * special_count
    cd_length = hash_offset + 32 * code_slots
    signature_size = 12 + 8 * 3 + cd_length + len(requirements) + 8
    data_size = align(signature_size, 16)

    # The header and __LINKEDIT name the signature's size: set them before
    # the pages are hashed.
    struct.pack_into("<IIII", out, command, LC_CODE_SIGNATURE, 16, code_limit, data_size)
    linkedit_size = code_limit + data_size - linkedit["fileoff"]
    segment_page = 0x4000 if thin.arch == "arm64" else 0x1000
    struct.pack_into("<Q", out, linkedit["command"] + 32,
                     max(linkedit["vmsize"], align(linkedit_size, segment_page)))
    struct.pack_into("<Q", out, linkedit["command"] + 48, linkedit_size)

    cd = struct.pack(">IIIIIIIIIBBBBI", CSMAGIC_CODEDIRECTORY, cd_length, CD_VERSION, CS_ADHOC,
                     hash_offset, header, special_count, code_slots, code_limit, 32,
                     CS_HASHTYPE_SHA256, 0, PAGE_SHIFT, 0)
    cd += struct.pack(">IIIQ", 0, 0, 0, 0)  # scatter, team, spare, 64-bit code limit
    flags = CS_EXECSEG_MAIN_BINARY if thin.filetype == MH_EXECUTE else 0
    cd += struct.pack(">QQQ", text["fileoff"], text["filesize"], flags)
    cd += ident
    for slot in range(special_count, 0, -1):
        cd += special.get(slot, b"\0" * 32)
    cd += b"".join(page_hashes(out, code_limit, page, hashlib.sha256))
    assert len(cd) == cd_length
    signature = super_blob([(CSSLOT_CODEDIRECTORY, cd), (CSSLOT_REQUIREMENTS, requirements),
                            (CSSLOT_SIGNATURESLOT, blob(CSMAGIC_BLOBWRAPPER))])
    out += signature + b"\0" * (data_size - len(signature))
    return bytes(out)


def _code_directory(cd, thin, code_limit, identifier, blobs, info_plist):
    """Problems of one CodeDirectory; a summary when it has none."""
    problems = []
    if len(cd) < 44:
        return ["the CodeDirectory is truncated"], None
    (_, length, version, flags, hash_offset, ident_offset, special_count, code_slots, limit,
     hash_size, hash_type, _, page_shift, _) = struct.unpack_from(">IIIIIIIIIBBBBI", cd)
    header = next((size for since, size in CD_HEADER_SIZES if version >= since), None)
    if header is None or version >> 16 != 2:
        return ["CodeDirectory version %#x is not one this checker knows" % version], None
    if len(cd) < header:
        return ["the CodeDirectory is shorter than its version's header"], None
    if version >= 0x20300:
        limit64 = struct.unpack_from(">Q", cd, 56)[0]
        if limit64 and limit64 != limit:
            problems.append("its 64-bit code limit %d differs from %d" % (limit64, limit))
    if not flags & CS_ADHOC:
        problems.append("the signature is not ad hoc (flags %#x)" % flags)
    if limit != code_limit:
        problems.append("code limit %d, but the signature starts at %d" % (limit, code_limit))
    if hash_type not in HASHES:
        return problems + ["unknown hash type %d" % hash_type], None
    hash_name, expected_size, hasher = HASHES[hash_type]
    if hash_size != expected_size:
        return problems + ["hash size %d for %s" % (hash_size, hash_name)], None
    if not 12 <= page_shift <= 16:
        return problems + ["page size 2^%d" % page_shift], None
    page = 1 << page_shift
    if code_slots != (limit + page - 1) // page:
        problems.append("%d code slots for a code limit of %d in pages of %d bytes" %
                        (code_slots, limit, page))
    specials_start = hash_offset - special_count * hash_size
    if not header <= ident_offset < len(cd) or b"\0" not in cd[ident_offset:]:
        return problems + ["the identifier lies outside the CodeDirectory"], None
    ident = cd[ident_offset:cd.index(b"\0", ident_offset)].decode("utf-8", "replace")
    if not ident:
        problems.append("the identifier is empty")
    if identifier is not None and ident != identifier:
        problems.append("identifier %r, expected %r" % (ident, identifier))
    if specials_start < header or hash_offset + code_slots * hash_size > len(cd):
        return problems + ["the hash slots lie outside the CodeDirectory"], None
    if version >= 0x20400:
        base, seg_limit, seg_flags = struct.unpack_from(">QQQ", cd, 64)
        text = thin.segments.get("__TEXT")
        if text is None or (base, seg_limit) != (text["fileoff"], text["filesize"]):
            problems.append("its executable segment (%d, %d bytes) is not __TEXT" %
                            (base, seg_limit))
        if thin.filetype == MH_EXECUTE and not seg_flags & CS_EXECSEG_MAIN_BINARY:
            problems.append("its executable segment is not marked as a main binary's")

    for index, (at, expected) in enumerate(
            zip(range(0, limit, page), page_hashes(thin.data, min(limit, len(thin.data)),
                                                   page, hasher))):
        stored = cd[hash_offset + index * hash_size:hash_offset + (index + 1) * hash_size]
        if stored != expected:
            problems.append("page %d (bytes %d to %d) does not match its hash" %
                            (index, at, min(at + page, limit)))
    bound = []
    for slot in range(1, special_count + 1):
        stored = cd[hash_offset - slot * hash_size:hash_offset - (slot - 1) * hash_size]
        name = SLOT_NAMES.get(slot, "slot %d" % slot)
        if slot == CSSLOT_INFOSLOT:
            # Zeros: the property list is not bound.
            target = info_plist if any(stored) else None
        else:
            target = blobs.get(slot)
        if target is None:
            if any(stored):
                problems.append("special slot %s holds a hash of nothing the binary has" % name)
            continue
        if stored != hasher(target).digest():
            problems.append("special slot %s does not match its hash" % name)
        else:
            bound.append(name)
    for slot in blobs:
        if slot in SLOT_MAGIC and slot > special_count:
            problems.append("the %s blob is not bound by a special slot" % SLOT_NAMES[slot])
    summary = {"identifier": ident, "pages": code_slots, "page": page, "hash": hash_name,
               "limit": limit, "bound": bound, "linker": bool(flags & CS_LINKER_SIGNED)}
    return problems, summary


def verify_slice(data, identifier=None, want_info_plist=False):
    """(problems, summaries of its CodeDirectories) of one thin slice."""
    thin = Slice(data)
    where = thin.signature_range()
    if where is None:
        return ["no LC_CODE_SIGNATURE: the slice is not signed"], []
    dataoff, datasize = where
    linkedit = thin.segments["__LINKEDIT"]
    if dataoff % 16 or dataoff < linkedit["fileoff"] or \
            dataoff + datasize > linkedit["fileoff"] + linkedit["filesize"]:
        return ["the signature (%d, %d bytes) does not lie 16-aligned inside __LINKEDIT" %
                (dataoff, datasize)], []
    if dataoff + datasize != len(data):
        return ["%d bytes follow the signature" % (len(data) - dataoff - datasize)], []
    signature = data[dataoff:dataoff + datasize]
    if len(signature) < 12:
        return ["the signature is truncated"], []
    magic, length, count = struct.unpack_from(">III", signature)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > datasize or 12 + 8 * count > length:
        return ["the signature is not an embedded-signature SuperBlob"], []
    blobs = {}
    directories = []
    for index in range(count):
        slot, offset = struct.unpack_from(">II", signature, 12 + 8 * index)
        if offset + 8 > length:
            return ["blob %d lies outside the SuperBlob" % index], []
        blob_magic, blob_length = struct.unpack_from(">II", signature, offset)
        if blob_length < 8 or offset + blob_length > length:
            return ["blob %d runs outside the SuperBlob" % index], []
        content = signature[offset:offset + blob_length]
        if slot in blobs:
            return ["slot %#x appears twice" % slot], []
        blobs[slot] = content
        if slot == CSSLOT_CODEDIRECTORY or CSSLOT_ALTERNATE_CODEDIRECTORIES <= slot < \
                CSSLOT_ALTERNATE_CODEDIRECTORIES + 5:
            if blob_magic != CSMAGIC_CODEDIRECTORY:
                return ["slot %#x holds no CodeDirectory" % slot], []
            directories.append(content)
        elif slot in SLOT_MAGIC and blob_magic != SLOT_MAGIC[slot]:
            return ["the %s blob has magic %#x" % (SLOT_NAMES[slot], blob_magic)], []
        elif slot == CSSLOT_SIGNATURESLOT and (blob_magic != CSMAGIC_BLOBWRAPPER or
                                               blob_length != 8):
            return ["the signature carries a CMS signature: it is not ad hoc"], []
    if CSSLOT_CODEDIRECTORY not in blobs:
        return ["the signature has no CodeDirectory"], []
    problems = []
    summaries = []
    info_plist = thin.info_plist()
    for cd in directories:
        found, summary = _code_directory(cd, thin, dataoff, identifier, blobs, info_plist)
        problems += found
        if summary:
            summaries.append(summary)
    if not any(summary["hash"] == "SHA-256" for summary in summaries):
        problems.append("no SHA-256 CodeDirectory")
    if want_info_plist and not any("Info.plist" in summary["bound"] for summary in summaries):
        problems.append("__TEXT,__info_plist is not bound as the Info.plist" if info_plist
                        is not None else "there is no __TEXT,__info_plist to bind")
    return problems, summaries


def describe(summary):
    bound = ", ".join(summary["bound"]) or "none"
    signer = "linker-signed " if summary["linker"] else ""
    return ("%sad hoc, identifier %s, %d %s page hashes of %d bytes up to %d match, "
            "special slots bound: %s" % (signer, summary["identifier"], summary["pages"],
                                         summary["hash"], summary["page"], summary["limit"],
                                         bound))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("sign", "verify"):
        command = commands.add_parser(name)
        command.add_argument("file")
        command.add_argument("--identifier", required=name == "sign")
        command.add_argument("--info-plist", action="store_true")
    args = parser.parse_args(argv)
    with open(args.file, "rb") as stream:
        data = stream.read()
    try:
        if args.command == "sign":
            signed = sign(data, args.identifier, args.info_plist)
            with open(args.file, "wb") as stream:
                stream.write(signed)
            return 0
        failed = False
        for arch, content in slices(data):
            problems, summaries = verify_slice(content, args.identifier, args.info_plist)
            if problems:
                failed = True
                for problem in problems:
                    print("%s: %s: %s" % (args.file, arch, problem), file=sys.stderr)
            else:
                for summary in summaries:
                    print("%s: signature verifies: %s" % (arch, describe(summary)))
        return 1 if failed else 0
    except SignatureError as error:
        print("%s: %s" % (args.file, error), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
