#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/: one small image of
each kind that opens (a volume descriptor at block 16), laid out as the target splits its input
(see fuzz_image.h), plus a few short or odd ones. Other files in the corpora are inputs
that fuzzing found worth keeping; this script leaves them alone."""
import bz2
import os
import struct
import zlib

try:  # Debian's python3-lz4, for /usr/bin/python3
    import lz4.block
except ImportError:
    lz4 = None

here = os.path.dirname(os.path.abspath(__file__))


def descriptor_block(size=2048, root=2048):
    block = bytearray(size)
    block[0] = 1
    block[1:6] = b"CD001"
    block[166:170] = struct.pack("<I", root)
    return bytes(block)


def blocks(count=17, size=2048, root=2048):
    out = []
    for lsn in range(count):
        if lsn == 16:
            out.append(descriptor_block(size, root))
        else:
            text = ("block %d; " % lsn).encode()
            out.append((text * (size // len(text) + 1))[:size])
    return out


def raw_sector(user):
    sector = bytearray(2352)
    sector[1:11] = b"\xff" * 10
    sector[15] = 2
    sector[24:24 + 2048] = user
    return bytes(sector)


def split(first, second):
    return struct.pack("<I", len(first)) + first + second


def header(blocksize, count, blockofs):
    return struct.pack("<III", blocksize, count, blockofs)


def raw_deflate(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def ciso(magic, pieces, version=1, shift=0, total=None):
    """A CSO or ZSO file without its magic (the fuzz target puts it in front): each piece is
    (bytes, marked); pieces are padded to the alignment."""
    count = len(pieces)
    align = 1 << shift
    at = 24 + 4 * (count + 1)
    at = (at + align - 1) // align * align
    entries, body = [], b""
    start = at
    for data, marked in pieces:
        entries.append((at >> shift) | (0x80000000 if marked else 0))
        padded = data + bytes((align - len(data) % align) % align)
        body += padded
        at += len(padded)
    entries.append(at >> shift)
    header = struct.pack("<IQIBB2x", 24, count * 2048 if total is None else total, 2048,
                         version, shift)
    index = b"".join(struct.pack("<I", e) for e in entries)
    return header + index + bytes(start - 24 - len(index)) + body


def dax(source, areas=(), version=0, pad_last=True):
    """A DAX file without its magic: frames of 8192 bytes, each a zlib stream unless an area
    (first frame, count) stores it whole; the last one padded to a whole frame or not."""
    data = b"".join(source)
    count = (len(data) + 8191) // 8192
    whole = {f for first, n in areas for f in range(first, first + n)}
    frames = []
    for i in range(count):
        frame = data[i * 8192:(i + 1) * 8192]
        if i in whole or i + 1 < count or pad_last:
            frame += bytes(8192 - len(frame))
        frames.append(frame if i in whole else zlib.compress(frame, 9))
    at = 32 + 6 * count + (8 * len(areas) if version else 0)
    positions = []
    for frame in frames:
        positions.append(at)
        at += len(frame)
    out = struct.pack("<III16x", len(data), version, len(areas))
    out += b"".join(struct.pack("<I", p) for p in positions)
    out += b"".join(struct.pack("<H", len(f)) for f in frames)
    if version:
        out += b"".join(struct.pack("<II", first, n) for first, n in areas)
    return out + b"".join(frames)


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    cd = blocks()
    dvd = blocks(root=4096)

    write("plain", "cd2048", b"".join(cd))
    write("plain", "raw2352", b"".join(raw_sector(b) for b in cd))
    write("plain", "empty", b"")

    # Z V1: raw sectors, stored in reverse order so that entries are not in position order.
    streams = [zlib.compress(raw_sector(b)) for b in cd]
    offsets, at = [0] * len(streams), 0
    for i in reversed(range(len(streams))):
        offsets[i] = at
        at += len(streams[i])
    data = b"".join(reversed(streams))
    table = b"".join(struct.pack("<IH", offsets[i], len(streams[i])) for i in range(len(streams)))
    write("z", "cd", split(data, table))
    write("z", "short-table", split(data, table[:-3]))

    # Z V2 blocks and BZ V2 chunks; "cut" announces more blocks than its table holds.
    containers = (("z2", zlib.compress, 1), ("bz2", lambda b: bz2.compress(b, 9), 16))
    for target, compressor, unit in containers:
        for name, source, count in (("cd", cd, 17), ("dvd", dvd, 17), ("cut", cd, 40)):
            pieces = []
            for i in range(0, len(source), unit):
                pieces.append(compressor(b"".join(source[i:i + unit])))
            sizes = b"".join(struct.pack("<I", len(p)) for p in pieces)
            write(target, name, split(header(2048, count, 24) + b"".join(pieces), sizes))

    records = struct.pack("<I", 16) + cd[16] + struct.pack("<I", 3) + cd[3]
    write("dump", "cd", header(2048, 17, 24) + records)
    write("dump", "header-only", header(2048, 17, 24))

    part0 = b"".join(cd[:10])
    part1 = b"".join(cd[10:])
    write("multi", "cd", split(part0, split(part1[:4096], part1[4096:])))

    # CSO (raw deflate; version 2 mixes in LZ4 blocks, marked) and ZSO (LZ4), with stored
    # blocks (marked in version 1) and index shifts 0 and 2.
    def pieces(source, compress, store_every=5):
        return [(b, True) if i % store_every == 0 else (compress(b), False)
                for i, b in enumerate(source)]
    write("cso", "cd", ciso("CISO", pieces(cd, raw_deflate)))
    write("cso", "dvd-shift2", ciso("CISO", pieces(dvd, raw_deflate), shift=2))
    write("cso", "cut-index", ciso("CISO", pieces(cd, raw_deflate))[:24 + 40])
    if lz4:
        lz4_block = lambda b: lz4.block.compress(b, store_size=False)
        mixed = [(lz4_block(b), True) if i % 2 else (raw_deflate(b), False)
                 for i, b in enumerate(cd)]
        mixed[3] = (cd[3], False)  # version 2 stores a block that takes a whole block
        write("cso", "v2", ciso("CISO", mixed, version=2))
        write("zso", "cd", ciso("ZISO", pieces(cd, lz4_block)))
        write("zso", "dvd-shift2", ciso("ZISO", pieces(dvd, lz4_block), shift=2))
    write("zso", "stored", ciso("ZISO", [(b, True) for b in cd]))

    # DAX as maxcso writes it, with areas stored whole, and with an unpadded last frame.
    write("dax", "cd", dax(cd))
    write("dax", "dvd-areas", dax(dvd, areas=((0, 1), (3, 2)), version=1))
    write("dax", "unpadded", dax(cd, pad_last=False))
    write("dax", "cut-index", dax(cd)[:40])

    # Cue sheets over "image.bin": a data track and an audio track with INDEX 00, gaps, the
    # cooked modes, and a sheet whose indexes overlap.
    def sheet(lines):
        return ("\r\n".join(lines) + "\r\n").encode()
    audio = bytes((i * 31 + 7) % 256 for i in range(5 * 2352))
    raw = b"".join(raw_sector(b) for b in cd)
    write("cue", "data-audio", split(sheet([
        'FILE "image.bin" BINARY', "  TRACK 01 MODE2/2352", "    INDEX 01 00:00:00",
        "  TRACK 02 AUDIO", "    INDEX 00 00:00:17", "    INDEX 01 00:00:19"]), raw + audio))
    write("cue", "gaps-2048", split(sheet([
        "REM COMMENT x", 'TITLE "t"', 'FILE "image.bin" BINARY', "TRACK 01 MODE1/2048",
        "FLAGS DCP", "INDEX 01 00:00:00", "POSTGAP 00:00:02", 'FILE "image.bin" BINARY',
        "TRACK 02 AUDIO", "PREGAP 00:02:00", "INDEX 01 00:00:03", "INDEX 02 00:00:05"]),
        b"".join(cd)))
    write("cue", "mode2-2336", split(sheet([
        'FILE "image.bin" BINARY', "TRACK 01 MODE2/2336", "INDEX 01 00:00:00"]),
        b"".join(raw_sector(b)[16:] for b in cd)))
    write("cue", "overlap", split(sheet([
        'FILE "image.bin" BINARY', "TRACK 01 AUDIO", "INDEX 01 00:00:03", "TRACK 02 AUDIO",
        "INDEX 01 00:00:02"]), audio))

    # Round trip: byte 0 picks the format (bit 0) and blockofs (bits 1 to 7), bytes 1 and 2
    # blocksize - 1; the rest are the blocks.
    text = b"text of block " * 3000
    write("roundtrip", "z2-2048-24", bytes([24 << 1]) + struct.pack("<H", 2047) + text[:3 * 2048])
    write("roundtrip", "bz2-2048-24", bytes([24 << 1 | 1]) + struct.pack("<H", 2047) + text[:20 * 2048])
    noise = bytes((i * 7919 + 13) % 251 for i in range(7 * 40))
    write("roundtrip", "bz2-7-0", bytes([1]) + struct.pack("<H", 6) + noise)

    # CHD codes: byte 0 picks huff (0), flac (1) or the map (2); the rest are the bytes to
    # encode, for the map three a hunk (type, 16-bit value). The map's seed runs through every
    # kind of hunk, runs of them, and copies and parents near the last ones.
    write("chd_encode", "huff-text", bytes([0]) + text[:4096])
    write("chd_encode", "huff-one-byte", bytes([0]) + bytes(300))
    tone = b"".join(struct.pack("<hh", (i * 37) % 2000 - 1000, (i * 53) % 1800 - 900)
                    for i in range(1024))
    write("chd_encode", "flac-tone", bytes([1]) + tone)
    write("chd_encode", "flac-noise", bytes([1]) + noise[:256])
    hunks = [(t, v) for t in range(7) for v in (0, 1, 2, 500)]
    hunks += [(1, 3000)] * 40 + [(5, 1)] * 30 + [(6, 0)] * 300 + [(0x86, 9)] * 5
    write("chd_encode", "map", bytes([2]) + b"".join(struct.pack("<BH", t, v) for t, v in hunks))


main()
