"""Tests of the ad hoc signer and checker on small synthetic slices and, where
GUSTWICK_SIGNED_BINARY names one (scripts/build-macos), on the built binary:
a signed slice verifies; one whose page, page hash, Info.plist or
CodeDirectory field is made wrong is refused."""
import contextlib
import hashlib
import io
import os
import random
import struct
import tempfile
import unittest

import code_signature as cs

PLIST = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
         b"<key>CFBundleIdentifier</key><string>org.example.test</string></dict></plist>\n")
CPU = {"arm64": 0x0100000C, "x86_64": 0x01000007}


def synthetic_slice(arch="arm64", seed=1, header_room=True, linkedit_size=0x123):
    """A thin executable: __TEXT (header, __text, __info_plist) in the first
    four pages, then __LINKEDIT; unsigned."""
    rng = random.Random(seed)

    def segment(name, vmaddr, vmsize, fileoff, filesize, sections):
        command = struct.pack("<II16sQQQQiiII", cs.LC_SEGMENT_64, 72 + 80 * len(sections),
                              name, vmaddr, vmsize, fileoff, filesize, 5, 5, len(sections), 0)
        for sectname, offset, size in sections:
            command += struct.pack("<16s16sQQIIIIIIII", sectname, name, vmaddr + offset, size,
                                   offset, 0, 0, 0, 0, 0, 0, 0)
        return command

    text_start = 0x1000 if header_room else 32 + 72 + 160 + 72
    commands = segment(b"__TEXT", 0x100000000, 0x4000, 0, 0x4000,
                       [(b"__text", text_start, 0x3000 - text_start),
                        (b"__info_plist", 0x3000, len(PLIST))])
    commands += segment(b"__LINKEDIT", 0x100004000, 0x4000, 0x4000, linkedit_size, [])
    header = struct.pack("<IiiIIIII", cs.MH_MAGIC_64, CPU[arch], 0, cs.MH_EXECUTE, 2,
                         len(commands), 0, 0)
    data = bytearray(header + commands)
    data += b"\0" * (text_start - len(data))
    data += bytes(rng.getrandbits(8) for _ in range(0x3000 - text_start))
    data += PLIST + b"\0" * (0x1000 - len(PLIST))
    data += bytes(rng.getrandbits(8) for _ in range(linkedit_size))
    return bytes(data)


def code_directory_at(data):
    """The file offset of a signed slice's CodeDirectory."""
    dataoff, _ = cs.Slice(data).signature_range()
    count = struct.unpack_from(">I", data, dataoff + 8)[0]
    for index in range(count):
        slot, offset = struct.unpack_from(">II", data, dataoff + 12 + 8 * index)
        if slot == cs.CSSLOT_CODEDIRECTORY:
            return dataoff + offset
    raise AssertionError("no CodeDirectory")


def blob_at(data, slot):
    dataoff, _ = cs.Slice(data).signature_range()
    count = struct.unpack_from(">I", data, dataoff + 8)[0]
    for index in range(count):
        found, offset = struct.unpack_from(">II", data, dataoff + 12 + 8 * index)
        if found == slot:
            return dataoff + offset
    raise AssertionError("no blob in slot %#x" % slot)


def cd_field(data, offset, value, layout=">I"):
    out = bytearray(data)
    struct.pack_into(layout, out, code_directory_at(data) + offset, value)
    return bytes(out)


def flip(data, offset):
    out = bytearray(data)
    out[offset] ^= 0x01
    return bytes(out)


def page_hash_at(data, page):
    cd = code_directory_at(data)
    hash_offset = struct.unpack_from(">I", data, cd + 16)[0]
    hash_size = data[cd + 36]
    return cd + hash_offset + page * hash_size


def middle_of_text(data):
    offset, size = cs.Slice(data).sections[("__TEXT", "__text")]
    return offset + size // 2


def refusals(data):
    """(what was made wrong, the slice, a text the refusal must contain)."""
    cd = code_directory_at(data)
    limit, = struct.unpack_from(">I", data, cd + 32)
    slots, = struct.unpack_from(">I", data, cd + 28)
    text_page = middle_of_text(data) // 4096
    plist_offset, _ = cs.Slice(data).sections[("__TEXT", "__info_plist")]
    return [
        ("a byte of a code page", flip(data, middle_of_text(data)),
         "page %d (bytes" % text_page),
        ("a byte of a page hash", flip(data, page_hash_at(data, 2) + 5), "page 2 "),
        ("a byte of the last, partial page", flip(data, limit - 1), "page %d " % (slots - 1)),
        ("a byte of the Info.plist", flip(data, plist_offset + 10),
         "special slot Info.plist does not match"),
        ("the requirement set", flip(data, blob_at(data, cs.CSSLOT_REQUIREMENTS) + 11),
         "special slot requirements does not match"),
        ("the code limit a page short",
         cd_field(cd_field(data, 32, limit - 4096), 28, slots - 1), "code limit"),
        ("one code slot too few", cd_field(data, 28, slots - 1), "code slots"),
        ("SHA-1 as the hash type", cd_field(data, 37, 1, ">B"), "hash size 32 for SHA-1"),
        ("a page size of 8 KiB", cd_field(data, 39, 13, ">B"), "code slots"),
        ("the ad hoc flag cleared", cd_field(data, 12, 0), "not ad hoc"),
        ("the executable segment's limit", cd_field(data, 72, 4096, ">Q"), "executable segment"),
        ("the identifier outside the CodeDirectory", cd_field(data, 20, 0xFFFF),
         "identifier lies outside"),
        ("the SuperBlob's magic", flip(data, cs.Slice(data).signature_range()[0]), "SuperBlob"),
        ("bytes after the signature", data + b"\0" * 16, "follow the signature"),
    ]


class SyntheticSlice(unittest.TestCase):
    def setUp(self):
        self.unsigned = synthetic_slice()
        self.signed = cs.sign(self.unsigned, "org.example.test", bind_info_plist=True)

    def test_signed_slice_verifies_with_the_info_plist_bound(self):
        problems, summaries = cs.verify_slice(self.signed, "org.example.test", True)
        self.assertEqual(problems, [])
        (summary,) = summaries
        self.assertEqual(summary["bound"], ["Info.plist", "requirements"])
        self.assertEqual((summary["hash"], summary["page"]), ("SHA-256", 4096))
        dataoff, _ = cs.Slice(self.signed).signature_range()
        self.assertEqual(dataoff, 0x4130)  # the end of __LINKEDIT, 16-aligned
        self.assertEqual(summary["pages"], 5)
        # The first page hash is SHA-256 of the first page as signed,
        # header with its new load command included.
        stored = self.signed[page_hash_at(self.signed, 0):page_hash_at(self.signed, 0) + 32]
        self.assertEqual(stored, hashlib.sha256(self.signed[:4096]).digest())

    def test_signing_adds_the_load_command_and_grows_linkedit(self):
        thin = cs.Slice(self.signed)
        self.assertEqual(thin.ncmds, 3)
        self.assertEqual(thin.signature_command, cs.Slice(self.unsigned).commands_end)
        linkedit = thin.segments["__LINKEDIT"]
        self.assertEqual(linkedit["fileoff"] + linkedit["filesize"], len(self.signed))
        self.assertEqual(self.signed[:0x4123][0x400:], self.unsigned[0x400:])

    def test_signing_again_replaces_the_signature(self):
        self.assertEqual(cs.sign(self.signed, "org.example.test", True), self.signed)
        other = cs.sign(self.signed, "org.example.other", False)
        problems, summaries = cs.verify_slice(other, "org.example.other")
        self.assertEqual(problems, [])
        self.assertEqual(summaries[0]["bound"], ["requirements"])
        self.assertEqual(len(other), len(self.signed))

    def test_an_unbound_info_plist_is_refused_where_it_is_asked_for(self):
        unbound = cs.sign(self.unsigned, "org.example.test", bind_info_plist=False)
        self.assertEqual(cs.verify_slice(unbound, "org.example.test")[0], [])
        problems, _ = cs.verify_slice(unbound, "org.example.test", want_info_plist=True)
        self.assertEqual(problems, ["__TEXT,__info_plist is not bound as the Info.plist"])

    def test_a_wrong_signature_is_refused(self):
        for what, data, text in refusals(self.signed):
            with self.subTest(what):
                problems, _ = cs.verify_slice(data, "org.example.test", True)
                self.assertTrue(any(text in problem for problem in problems), problems)

    def test_an_unexpected_identifier_is_refused(self):
        problems, _ = cs.verify_slice(self.signed, "org.example.gustwick")
        self.assertEqual(problems, ["identifier 'org.example.test', expected 'org.example.gustwick'"])

    def test_an_unsigned_slice_is_refused(self):
        self.assertEqual(cs.verify_slice(self.unsigned)[0],
                         ["no LC_CODE_SIGNATURE: the slice is not signed"])

    def test_no_room_for_the_load_command_is_an_error(self):
        with self.assertRaisesRegex(cs.SignatureError, "no room for LC_CODE_SIGNATURE"):
            cs.sign(synthetic_slice(header_room=False), "org.example.test", True)


class UniversalFile(unittest.TestCase):
    def test_every_slice_is_checked_and_the_wrong_one_named(self):
        arm64 = cs.sign(synthetic_slice("arm64", 1), "org.example.test", True)
        x86_64 = flip(cs.sign(synthetic_slice("x86_64", 2), "org.example.test", True), 0x2000)
        header = struct.pack(">II", cs.FAT_MAGIC, 2)
        header += struct.pack(">iiIII", CPU["arm64"], 0, 0x4000, len(arm64), 14)
        header += struct.pack(">iiIII", CPU["x86_64"], 3, 0xC000, len(x86_64), 14)
        fat = (header.ljust(0x4000, b"\0") + arm64).ljust(0xC000, b"\0") + x86_64
        with tempfile.NamedTemporaryFile() as stream:
            stream.write(fat)
            stream.flush()
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = cs.main(["verify", stream.name, "--info-plist"])
        self.assertEqual(status, 1)
        self.assertIn("arm64: signature verifies: ad hoc, identifier org.example.test",
                      out.getvalue())
        self.assertIn("x86_64: page 2 (bytes 8192 to 12288) does not match its hash",
                      err.getvalue())


class BuiltBinary(unittest.TestCase):
    """The universal binary of scripts/build-macos: each slice verifies, and
    is refused once a page or a page hash of it is made wrong."""

    def test_each_slice(self):
        with open(os.environ["GUSTWICK_SIGNED_BINARY"], "rb") as stream:
            found = cs.slices(stream.read())
        self.assertEqual(sorted(arch for arch, _ in found), ["arm64", "x86_64"])
        identifier = os.environ["GUSTWICK_SIGNED_IDENTIFIER"]
        for arch, data in found:
            with self.subTest(arch):
                self.assertEqual(cs.verify_slice(data, identifier, True)[0], [])
                for what, wrong, text in refusals(data):
                    with self.subTest(what):
                        problems, _ = cs.verify_slice(wrong, identifier, True)
                        self.assertTrue(any(text in problem for problem in problems), problems)


def load_tests(loader, tests, pattern):
    # The built binary's case only where there is one: never a skip.
    suite = unittest.TestSuite()
    for case in (SyntheticSlice, UniversalFile):
        suite.addTests(loader.loadTestsFromTestCase(case))
    if os.environ.get("GUSTWICK_SIGNED_BINARY"):
        suite.addTests(loader.loadTestsFromTestCase(BuiltBinary))
    return suite


if __name__ == "__main__":
    unittest.main()
