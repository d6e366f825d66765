#!/usr/bin/python3
"""Checks CSO (versions 1 and 2) and ZSO files written by the tool with a reader of its own:
zlib's raw deflate (window bits -15) and the lz4 module's block decoder. Every block of each
written image must give back the source's bytes (the last one padded with zeros to a whole
block), with the default block size and chosen ones; -j 1 and -j 3 must write the same file;
stored blocks must be marked (version 1) or unmarked and a whole block long, LZ4 blocks marked
and shorter (version 2). A sparse image the size of a dual-layer DVD must get 16 KiB blocks and
index shift 2.

Usage: ciso_check.py SPINDLE_PROGRAM FIXTURE_DIR SCRATCH_DIR"""
import os
import struct
import subprocess
import sys
import zlib

import lz4.block

SECTOR = 2048
DVD_BLOCKS = 4173824  # a dual-layer DVD: 8,547,991,552 bytes


class Image:
    def __init__(self, path):
        self.file = open(path, "rb")
        self.size = os.fstat(self.file.fileno()).st_size
        head = self.file.read(24)
        (self.magic, self.header_size, self.total, self.blocksize, self.version,
         self.shift) = struct.unpack("<4sIQIBB2x", head)
        sectors = self.total // SECTOR
        self.blocks = -(-sectors // (self.blocksize // SECTOR))
        raw = self.file.read(4 * (self.blocks + 1))
        self.entries = struct.unpack("<%dI" % (self.blocks + 1), raw)

    def span(self, n):
        start = (self.entries[n] & 0x7FFFFFFF) << self.shift
        end = (self.entries[n + 1] & 0x7FFFFFFF) << self.shift
        return start, end, bool(self.entries[n] & 0x80000000)

    def stored(self, n):
        start, end, marked = self.span(n)
        return marked if self.version == 1 else end - start >= self.blocksize

    def block(self, n):
        start, end, marked = self.span(n)
        self.file.seek(start)
        data = self.file.read(end - start)
        if self.stored(n):
            return data[:self.blocksize]
        if self.version == 2 and marked:
            # The block's length is padded to the alignment; LZ4 stops at its own end.
            out = lz4.block.decompress(data, uncompressed_size=self.blocksize) if self.shift == 0 \
                else lz4_padded(data, self.blocksize)
        elif self.magic == b"CISO":
            inflater = zlib.decompressobj(-15)
            out = inflater.decompress(data, self.blocksize + 1)
            assert inflater.eof, "block %d: deflate stream does not end" % n
        else:
            # Shift 0 leaves no padding: the entry spans the LZ4 block exactly.
            assert self.shift == 0
            out = lz4.block.decompress(data, uncompressed_size=self.blocksize)
        assert len(out) == self.blocksize, "block %d: %d bytes" % (n, len(out))
        return out


def lz4_padded(data, size):
    """An LZ4 block followed by up to 3 bytes of padding: the length that decodes whole."""
    for cut in range(4):
        try:
            out = lz4.block.decompress(data[:len(data) - cut], uncompressed_size=size)
        except lz4.block.LZ4BlockError:
            continue
        if len(out) == size:
            return out
    raise AssertionError("an LZ4 block that does not decode")


def check_header(image, magic, shift, blocksize=SECTOR, version=1):
    assert image.magic == magic, image.magic
    assert (image.header_size, image.blocksize, image.version) == (24, blocksize, version)
    assert image.shift == shift, "index shift %d, expected %d" % (image.shift, shift)


def check_positions(image):
    """Entries rise, the first block follows the index, the last ends the file."""
    align = 1 << image.shift
    first, _, _ = image.span(0)
    index_end = 24 + 4 * (image.blocks + 1)
    assert first == (index_end + align - 1) // align * align, first
    previous = first
    for n in range(image.blocks):
        start, end, marked = image.span(n)
        assert start == previous and end >= start, "block %d out of order" % n
        assert start % align == 0
        if image.stored(n):
            assert end - start == image.blocksize, "stored block %d takes %d bytes" % (
                n, end - start)
            assert image.version == 1 or not marked, "stored block %d marked" % n
        previous = end
    assert previous == image.size, (previous, image.size)


def compress(program, source, target, form, *options):
    subprocess.run([program, "compress", "-f", form, "-o", target, "--force", *options, source],
                   check=True, stdout=subprocess.DEVNULL)


def check_fixtures(program, fixtures, scratch):
    for name in ("cd.iso", "dvd.iso"):
        source = os.path.join(fixtures, name)
        data = open(source, "rb").read()
        for form, magic, version in (("cso", b"CISO", 1), ("cso2", b"CISO", 2),
                                     ("zso", b"ZISO", 1)):
            # The default, then chosen sizes, whose last block holds fewer sectors.
            for blocksize in (None, 4096, 16384, 65536):
                options = ["--block-size", str(blocksize)] if blocksize else []
                blocksize = blocksize or SECTOR
                written = []
                for jobs in ("1", "3"):
                    target = os.path.join(scratch, "%s-j%s.%s" % (name, jobs, form))
                    compress(program, source, target, form, "-j", jobs, *options)
                    written.append(open(target, "rb").read())
                what = "%s %s %d" % (name, form, blocksize)
                assert written[0] == written[1], "%s: -j 1 and -j 3 differ" % what
                image = Image(target)
                check_header(image, magic, 0, blocksize, version)
                check_positions(image)
                sectors = len(data) // SECTOR
                assert image.blocks == -(-sectors // (blocksize // SECTOR))
                stored = 0
                for n in range(image.blocks):
                    expected = data[n * blocksize:(n + 1) * blocksize]
                    expected += bytes(blocksize - len(expected))
                    assert image.block(n) == expected, "%s block %d" % (what, n)
                    stored += image.stored(n)
                # The fixtures hold random bytes, which do not shrink, and text, which does.
                if blocksize == SECTOR:
                    assert 0 < stored < image.blocks, "%s: %d stored blocks" % (what, stored)
                print("%s: %d blocks, %d stored, %d bytes" % (what, image.blocks, stored,
                                                            image.size))


def check_dvd(program, fixtures, scratch):
    """A sparse plain image of a dual-layer DVD's size: the fixture's first blocks, holes, and
    a last block of its own. Its CSO of either version gets 16 KiB blocks and needs index
    shift 2; the blocks that matter and a sample of the rest are read back."""
    head = open(os.path.join(fixtures, "dvd.iso"), "rb").read()[:32 * SECTOR]
    last = bytes((i * 7 + 3) % 256 for i in range(16384))
    source = os.path.join(scratch, "dvd-sized.iso")
    with open(source, "wb") as f:
        f.write(head)
        f.seek(DVD_BLOCKS * SECTOR - len(last))
        f.write(last)
    target = source + ".cso"
    try:
        for form, version in (("cso", 1), ("cso2", 2)):
            compress(program, source, target, form, "--level", "1", "-j", "8")
            image = Image(target)
            check_header(image, b"CISO", 2, 16384, version)
            check_positions(image)
            assert image.blocks == DVD_BLOCKS // 8
            zeros = bytes(16384)
            for n in list(range(4)) + list(range(4, image.blocks - 1, 8191)):
                expected = head[n * 16384:(n + 1) * 16384] if n < 4 else zeros
                assert image.block(n) == expected, "DVD-sized block %d" % n
            assert image.block(image.blocks - 1) == last
            print("DVD-sized %s: %d blocks, index shift %d, %d bytes" % (
                form, image.blocks, image.shift, image.size))
    finally:
        for path in (source, target):
            if os.path.exists(path):
                os.remove(path)


def main():
    program, fixtures, scratch = sys.argv[1:4]
    os.makedirs(scratch, exist_ok=True)
    check_fixtures(program, fixtures, scratch)
    check_dvd(program, fixtures, scratch)


main()
