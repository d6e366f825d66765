#!/usr/bin/env python3
"""The spindle tool against its peers and against the bare codec loop, on one image of at least
1 GiB made with genisoimage from the system's own files (cached in <build>/bench-data/tool).

For each thread count N (1, 4 and the core count) and each conversion, the tool's command, the
peer's and the bare loop (bench/codec_floor) run in turn, round after round, so that all three
see the same machine; the medians are compared. Prints one table of times and ratios, with the
targets the tool is held to.

  python3 tools/bench-tool.py BUILD   (BENCH_TOOL_ROUNDS=3 rounds, 1 on one thread and for the
                                       bzip2 compression; BENCH_TOOL_SLOW=1 also runs the
                                       single-thread bzip2 compression, some minutes alone;
                                       BENCH_TOOL_THREADS="4 15" other thread counts;
                                       BENCH_TOOL_ONLY="fsync hash-bz2" only those rows, of
                                       z2c gzc z2d bz2c bz2d hash fsync hash-bz2 chdd chdv
                                       chdd-cue hash-cue chdc-cd chdc-dvd chdc-cue;
                                       BENCH_TOOL_CHD_MB="600 1536" the sizes of the CHD
                                       rows' CD-type and DVD-type images)

`decompress -j N` of a CD CHD of at least 100 MB (its own image of program files, made with
genisoimage and chdman createcd and cached beside the other) against `chdman extractcd` of it
(target: at most 0.5x its time; row chdd).

`verify -j N` of that CD CHD (decodes every hunk, checks its CRC and both SHA-1s) against its
`decompress -j N` (target: within 1.3x; row chdv), with `chdman verify` beside it. A disc of
tracks (row chdd-cue): `decompress -j N` of the CD CHD of a cue set with audio (below) against
`chdman extractcd` of it, and (row hash-cue) `hash -j N` of it against its decompression.

`compress -f gz -j N --level 6` against `pigz -6 -p N` (row gzc; target: no slower), with both
files' sizes: one gzip member of units deflated apart against pigz's blocks that refer back.

Beside the peers: `decompress -j N` of the Z V2 image against writing the same bytes with
`dd ... conv=fsync` (the tool writes its target out to the disk too; target within 1.15x), and
`hash -j N` of the BZ V2 image against its `decompress -j N` (target within 1.2x).

CHD writing (rows chdc-cd and chdc-dvd, a table of their own): `compress -f chd -j N` against
chdman at -np N, on images of their own made with genisoimage from the system's files: a
CD-type one of about 600 MB (one folder in its root, so a root directory of 2048 bytes) against
`chdman createcd`, which takes the .iso as it is, and a DVD-type one of about 1.5 GB (many
folders in its root) against `chdman createraw -us 2048 -hs 4096`. Sizes of both outputs, times
(target within 0.8x of chdman's) and each program's peak memory (its maximum resident set, from
/usr/bin/time); sizes within 1% of chdman's, and smaller where the codecs allow. Row chdc-cue: a cue
set of a data track (an image of system files, about 130 MB) and four audio tracks of 20 MB
(tones that change pitch, swelling, over a little noise, at 44.1 kHz; two seconds of silence
before each, in its file as INDEX 00), made once by this script, against `chdman createcd` of
the sheet (target: size within 0.5% of chdman's). The tool's CHD is
checked once with `chdman verify`. Until the tool writes CHD, its side is shown as not
available.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/native")
tool = os.path.join(build, "bin", "spindle")
floor = os.path.join(build, "bench", "codec_floor")
# Beside the builds, so that every build's run measures the same cached image.
data = os.path.join(os.path.dirname(build), "bench-data", "tool")
out = os.path.join(data, "out")
rounds = int(os.environ.get("BENCH_TOOL_ROUNDS", "3"))
slow = os.environ.get("BENCH_TOOL_SLOW") == "1"
cores = os.cpu_count() or 1
counts = sorted({int(n) for n in os.environ.get("BENCH_TOOL_THREADS", "").split()} or
                {1, 4, cores})
only = set(os.environ.get("BENCH_TOOL_ONLY", "").split())


def want(row):
    return not only or row in only


TOOL_ROWS = ("z2c", "gzc", "z2d", "bz2c", "bz2d", "hash", "fsync", "hash-bz2", "chdd", "chdv",
             "chdd-cue", "hash-cue")
CHD_ROWS = ("chdc-cd", "chdc-dvd", "chdc-cue")
chd_megabytes = [int(v) for v in os.environ.get("BENCH_TOOL_CHD_MB", "600 1536").split()]
if len(chd_megabytes) != 2:
    sys.exit("bench-tool: BENCH_TOOL_CHD_MB takes two sizes in MB, the CD's and the DVD's")
MIN_BYTES = 1 << 30

os.makedirs(out, exist_ok=True)
image = os.path.join(data, "disc.iso")


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_image():
    """Whole folders of the system until the image passes 1 GiB."""
    if os.path.exists(image) and os.path.getsize(image) >= MIN_BYTES:
        return
    folders = ["/usr/share", "/usr/lib/python3", "/usr/lib/gcc", "/usr/lib/x86_64-linux-gnu",
               "/usr/lib"]
    chosen = []
    total = 0
    for folder in folders:
        if not os.path.isdir(folder) or total >= MIN_BYTES * 1.02:
            continue
        chosen.append(folder)
        total += int(subprocess.run(["du", "-sb", folder], capture_output=True,
                                    text=True).stdout.split()[0] or 0)
    grafts = ["%s/=%s" % (f.strip("/").replace("/", "_"), f) for f in chosen]
    log("making %s from %s" % (image, ", ".join(chosen)))
    subprocess.run(["genisoimage", "-quiet", "-r", "-iso-level", "3", "-allow-limited-size",
                    "-o", image + ".tmp", "-graft-points"] + grafts,
                   check=True, stderr=subprocess.DEVNULL)
    os.replace(image + ".tmp", image)
    if os.path.getsize(image) < MIN_BYTES:
        sys.exit("bench-tool: %s is smaller than 1 GiB" % image)


# Program files, which compress about as disc data does: some 300 MB of them make a CHD of
# 100 MB and more.
CD_DATA_BYTES = 280 << 20
CD_MIN_CHD_BYTES = 100 * 1000 * 1000
cd_image = os.path.join(data, "cd.iso")
cd_chd = os.path.join(data, "cd.chd")


def make_cd_chd():
    """A CD CHD of chdman's defaults, of 100 MB and more, from an image of system folders."""
    if os.path.exists(cd_chd):
        return
    folders = ["/usr/lib/gcc/x86_64-linux-gnu/12", "/usr/libexec", "/usr/bin", "/usr/lib/gcc"]
    chosen = []
    total = 0
    for folder in folders:
        if os.path.isdir(folder) and total < CD_DATA_BYTES:
            chosen.append(folder)
            total += int(subprocess.run(["du", "-sb", folder], capture_output=True,
                                        text=True).stdout.split()[0] or 0)
    grafts = ["%s/=%s" % (f.strip("/").replace("/", "_"), f) for f in chosen]
    log("making %s from %s" % (cd_chd, ", ".join(chosen)))
    subprocess.run(["genisoimage", "-quiet", "-r", "-o", cd_image, "-graft-points"] + grafts,
                   check=True, stderr=subprocess.DEVNULL)
    shell(["chdman", "createcd", "-f", "-i", cd_image, "-o", cd_chd + ".tmp"])
    if os.path.getsize(cd_chd + ".tmp") < CD_MIN_CHD_BYTES:
        sys.exit("bench-tool: %s is smaller than 100 MB" % (cd_chd + ".tmp"))
    os.replace(cd_chd + ".tmp", cd_chd)


cue_folder = os.path.join(data, "cue-set")
cue_sheet = os.path.join(cue_folder, "disc.cue")
cue_chd = os.path.join(data, "cue.chd")
AUDIO_TRACKS = 4
AUDIO_TRACK_BYTES = 20 * 1000 * 1000


def sound_track(seed, seconds, silence):
    """A track of sound as a .bin holds it (16-bit little-endian stereo at 44.1 kHz): `silence`
    seconds of zeros, then three tones that change pitch each half second, slowly swelling,
    over a little noise, the right channel like the left but not the same; padded to whole
    sectors."""
    import array
    import math
    import random
    rate = 44100
    rnd = random.Random(seed)
    samples = array.array("h", bytes(4 * int(silence * rate)))
    pitch = [rnd.uniform(110, 880) for _ in range(3)]
    phase = [0.0, 0.0, 0.0]
    left = right = 0.0
    step = 2 * math.pi / rate
    for i in range(int(seconds * rate)):
        if i % 22050 == 0:
            pitch[rnd.randrange(3)] = rnd.uniform(110, 880)
        value = 0.0
        for k in range(3):
            phase[k] += pitch[k] * step
            value += math.sin(phase[k]) * (0.3 / (k + 1))
        value *= 0.55 + 0.45 * math.sin(i * step / 3.7)
        left = 0.7 * left + rnd.gauss(0, 0.02)
        right = 0.7 * right + rnd.gauss(0, 0.02)
        samples.append(int(max(-1.0, min(1.0, value + left)) * 20000))
        samples.append(int(max(-1.0, min(1.0, value * 0.8 + right)) * 20000))
    if sys.byteorder != "little":
        samples.byteswap()
    data = samples.tobytes()
    return data + bytes(-len(data) % 2352)


def make_cue_set():
    """The cue set of a data track and four audio tracks (cached)."""
    if os.path.exists(cue_sheet):
        return
    log("making %s (the audio takes a minute)" % cue_sheet)
    os.makedirs(cue_folder, exist_ok=True)
    subprocess.run(["genisoimage", "-quiet", "-r", "-o", os.path.join(cue_folder, "data.iso"),
                    "/usr/share/doc"], check=True, stderr=subprocess.DEVNULL)
    lines = ['FILE "data.iso" BINARY', "  TRACK 01 MODE1/2048", "    INDEX 01 00:00:00"]
    seconds = AUDIO_TRACK_BYTES / (44100 * 4)
    for t in range(AUDIO_TRACKS):
        name = "audio%d.bin" % (t + 2)
        with open(os.path.join(cue_folder, name), "wb") as f:
            f.write(sound_track(t + 2, seconds - 2, 2))
        lines += ['FILE "%s" BINARY' % name, "  TRACK %02d AUDIO" % (t + 2),
                  "    INDEX 00 00:00:00", "    INDEX 01 00:02:00"]
    with open(cue_sheet + ".tmp", "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    os.replace(cue_sheet + ".tmp", cue_sheet)


def make_cue_chd():
    """chdman's CD CHD of the cue set (cached)."""
    make_cue_set()
    if not os.path.exists(cue_chd):
        shell(["chdman", "createcd", "-f", "-i", cue_sheet, "-o", cue_chd + ".tmp"])
        os.replace(cue_chd + ".tmp", cue_chd)


def shell(command, stdout=None):
    with open(stdout, "wb") if stdout else open(os.devnull, "wb") as sink:
        subprocess.run(command, check=True, stdout=sink, stderr=subprocess.DEVNULL)


def make_inputs():
    """The compressed images every decompression starts from, made once."""
    made = {
        "z2": image + ".Z2",
        "bz2": image + ".BZ2",
        "gz": image + ".gz",
        "lbz2": image + ".bz2",
    }
    if not os.path.exists(made["z2"] + ".table"):
        shell([tool, "compress", image, "-f", "z2", "--force", "-o", made["z2"]])
    if not os.path.exists(made["bz2"] + ".table"):
        shell([tool, "compress", image, "-f", "bz2", "--force", "-o", made["bz2"]])
    if not os.path.exists(made["gz"]):
        shell(["pigz", "-6", "-c", image], made["gz"] + ".tmp")
        os.replace(made["gz"] + ".tmp", made["gz"])
    if not os.path.exists(made["lbz2"]):
        shell(["lbzip2", "-9", "-c", image], made["lbz2"] + ".tmp")
        os.replace(made["lbz2"] + ".tmp", made["lbz2"])
    return made


def timed(command, stdout=None, target=None):
    """Seconds of one run; the target it writes is removed first and the disk synced, outside
    the time, so that every run writes a new file as a user's first conversion does."""
    for path in (target, stdout):
        for name in ((path, path + ".table", path + ".index") if path else ()):
            if os.path.exists(name):
                os.remove(name)
    # What the system still writes back or frees of earlier runs lands outside the time, so a
    # run that syncs its target (the tool, dd conv=fsync) pays only for its own bytes.
    os.sync()
    start = time.perf_counter()
    shell(command, stdout)
    return time.perf_counter() - start


def floor_time(mode, path, n):
    result = subprocess.run([floor, mode, path, str(n)], check=True, capture_output=True,
                            text=True)
    return float(result.stdout.split()[0])


def measure(runs, times):
    """Each run of `runs` once per round, in turn; their medians."""
    samples = {name: [] for name, _ in runs}
    for _ in range(times):
        for name, run in runs:
            samples[name].append(run())
    return {name: statistics.median(values) for name, values in samples.items()}


def main():
    if not os.path.exists(tool):
        sys.exit("bench-tool: %s is not built" % tool)
    if any(want(row) for row in TOOL_ROWS):
        tool_table()
    if any(want(row) for row in CHD_ROWS):
        chd_table()


def tool_table():
    # The bare loop only for the rows that are held to it.
    if any(want(row) for row in ("z2c", "z2d", "bz2c", "bz2d")) and not os.path.exists(floor):
        sys.exit("bench-tool: %s is not built" % floor)
    chd_peer = any(want(row) for row in ("chdd", "chdv", "chdd-cue", "hash-cue"))
    for peer in ("pigz", "lbzip2", "genisoimage") + (("chdman",) if chd_peer else ()):
        if not shutil.which(peer):
            sys.exit("bench-tool: %s is not installed (tools/install-deps.sh)" % peer)
    # The large image only for the rows that read it.
    chd_rows = ("chdd", "chdv", "chdd-cue", "hash-cue")
    if any(want(row) for row in TOOL_ROWS if row not in chd_rows):
        make_image()
        made = make_inputs()
    else:
        made = {}
    if want("chdd") or want("chdv"):
        make_cd_chd()
    if want("chdd-cue") or want("hash-cue"):
        make_cue_chd()
    has_hash = subprocess.run([tool, "hash", "--help"], capture_output=True).returncode == 0
    has_hash_jobs = has_hash and b"--jobs" in subprocess.run(
        [tool, "hash", "--help"], capture_output=True).stdout
    size = os.path.getsize(image) if made else 0
    log("image: %s, %.2f GiB; %d rounds (1 on one thread), threads %s" % (
        image, size / 2**30, rounds, counts))

    rows = []  # (what, n, tool, peer name, peer, floor name, floor, serial tool time or None)
    serial = {}
    target_z2 = os.path.join(out, "t.Z2")
    target_gz = os.path.join(out, "t.gz")
    target_bz2 = os.path.join(out, "t.BZ2")
    target_iso = os.path.join(out, "t.iso")
    peer_out = os.path.join(out, "peer")
    for n in counts:
        j = str(n)
        log("== %d threads" % n)
        # One thread is the slowest run of each kind, by far: one round of it.
        times = rounds if n > 1 else 1
        m = None if not want("z2c") else measure([
            ("tool", lambda: timed([tool, "compress", image, "-f", "z2", "-j", j, "-o",
                                    target_z2], target=target_z2)),
            ("peer", lambda: timed(["pigz", "-6", "-p", j, "-c", image], peer_out)),
            ("floor", lambda: floor_time("deflate", image, n)),
        ], times)
        if m:
            rows.append(("compress -f z2", n, m["tool"], "pigz -6", m["peer"], "compress()",
                         m["floor"]))
        # One gzip member against pigz's at the same level and threads; the sizes side by side.
        m = None if not want("gzc") else measure([
            ("tool", lambda: timed([tool, "compress", image, "-f", "gz", "-j", j, "--level", "6",
                                    "-o", target_gz], target=target_gz)),
            ("peer", lambda: timed(["pigz", "-6", "-p", j, "-c", image], peer_out)),
            ("floor", lambda: floor_time("deflate", image, n)),
        ], times)
        if m:
            sizes = (os.path.getsize(target_gz), os.path.getsize(peer_out))
            rows.append(("compress -f gz", n, m["tool"], "pigz -6", m["peer"], "compress()",
                         m["floor"], "%d bytes, pigz %d (%+.2f%%)" % (
                             sizes[0], sizes[1], 100.0 * (sizes[0] - sizes[1]) / sizes[1])))
        m = None if not want("z2d") else measure([
            ("tool", lambda: timed([tool, "decompress", made["z2"], "-j", j, "-o", target_iso],
                                   target=target_iso)),
            ("peer", lambda: timed(["pigz", "-d", "-p", j, "-c", made["gz"]], peer_out)),
            ("floor", lambda: floor_time("inflate-deflate", made["z2"], n)),
            ("zlib", lambda: floor_time("inflate-zlib", made["z2"], n)),
        ], times)
        if m and n == 1:
            serial["z2d"] = m["tool"]
        if m:
            rows.append(("decompress z2", n, m["tool"], "pigz -d", m["peer"], "libdeflate",
                         m["floor"], "uncompress() %.2f s" % m["zlib"]))
        if not want("bz2c"):
            pass
        elif n > 1 or slow:
            # The slowest conversion: one round unless asked for more.
            m = measure([
                ("tool", lambda: timed([tool, "compress", image, "-f", "bz2", "-j", j, "-o",
                                        target_bz2], target=target_bz2)),
                ("peer", lambda: timed(["lbzip2", "-9", "-n", j, "-c", image], peer_out)),
                ("floor", lambda: floor_time("bzip2", image, n)),
            ], 1 if not slow else rounds)
            rows.append(("compress -f bz2", n, m["tool"], "lbzip2 -9", m["peer"],
                         "BZ2 compress", m["floor"]))
        else:
            rows.append(("compress -f bz2", n, None, "lbzip2 -9", None, "BZ2 compress", None,
                         "skipped (BENCH_TOOL_SLOW=1)"))
        m = None if not want("bz2d") else measure([
            ("tool", lambda: timed([tool, "decompress", made["bz2"], "-j", j, "-o", target_iso],
                                   target=target_iso)),
            ("peer", lambda: timed(["lbzip2", "-d", "-n", j, "-c", made["lbz2"]], peer_out)),
            ("floor", lambda: floor_time("bunzip2", made["bz2"], n)),
        ], times)
        if m:
            rows.append(("decompress bz2", n, m["tool"], "lbzip2 -d", m["peer"],
                         "BZ2 decompress", m["floor"]))
        if want("fsync"):
            # The same bytes written and synced by dd: the bare write the expansion holds to.
            m = measure([
                ("tool", lambda: timed([tool, "decompress", made["z2"], "-j", j, "-o",
                                        target_iso], target=target_iso)),
                ("dd", lambda: timed(["dd", "if=" + image, "of=" + peer_out, "bs=1M",
                                      "conv=fsync"], target=peer_out)),
            ], times)
            rows.append(("decompress z2", n, m["tool"], "dd fsync", m["dd"], "dd fsync",
                         m["dd"], "fsync"))
        if want("hash-bz2") and has_hash:
            hash_jobs = ["-j", j] if has_hash_jobs else []
            m = measure([
                ("tool", lambda: timed([tool, "hash", made["bz2"]] + hash_jobs)),
                ("decompress", lambda: timed([tool, "decompress", made["bz2"], "-j", j, "-o",
                                              target_iso], target=target_iso)),
            ], times)
            rows.append(("hash bz2", n, m["tool"], "decompress", m["decompress"], "decompress",
                         m["decompress"], "hash-bz2"))
        if want("chdd"):
            cue = os.path.join(out, "peer.cue")
            m = measure([
                ("tool", lambda: timed([tool, "decompress", cd_chd, "-j", j, "-o", target_iso],
                                       target=target_iso)),
                ("peer", lambda: timed(["chdman", "extractcd", "-f", "-i", cd_chd, "-o", cue,
                                        "-ob", peer_out], target=peer_out)),
            ], times)
            rows.append(("decompress chd", n, m["tool"], "chdman", m["peer"], "chdman",
                         m["peer"], "chdd"))
        if want("chdv"):
            m = measure([
                ("tool", lambda: timed([tool, "verify", cd_chd, "-j", j])),
                ("decompress", lambda: timed([tool, "decompress", cd_chd, "-j", j, "-o",
                                              target_iso], target=target_iso)),
                ("peer", lambda: timed(["chdman", "verify", "-i", cd_chd])),
            ], times)
            rows.append(("verify chd", n, m["tool"], "decompress", m["decompress"],
                         "chdman verify", m["peer"], "chdv"))
        cue_out = os.path.join(out, "cue-out")
        os.makedirs(cue_out, exist_ok=True)
        if want("chdd-cue"):
            m = measure([
                ("tool", lambda: timed([tool, "decompress", cue_chd, "-j", j, "-o",
                                        cue_out + "/", "--force"])),
                ("peer", lambda: timed(["chdman", "extractcd", "-f", "-i", cue_chd, "-o",
                                        os.path.join(out, "peer.cue"), "-ob", peer_out],
                                       target=peer_out)),
            ], times)
            rows.append(("decompress cue", n, m["tool"], "chdman", m["peer"], "chdman",
                         m["peer"], "chdd"))
        if want("hash-cue") and has_hash:
            m = measure([
                ("tool", lambda: timed([tool, "hash", cue_chd, "-j", j])),
                ("decompress", lambda: timed([tool, "decompress", cue_chd, "-j", j, "-o",
                                              cue_out + "/", "--force"])),
            ], times)
            rows.append(("hash cue chd", n, m["tool"], "decompress", m["decompress"],
                         "decompress", m["decompress"], "hash-cue"))
        # hash of the plain image: measured once, with the first row.
        if has_hash and want("hash") and n == counts[0]:
            m = measure([
                ("tool", lambda: timed([tool, "hash", image])),
                ("md5", lambda: timed(["md5sum", image])),
                ("sha1", lambda: timed(["sha1sum", image])),
            ], times)
            rows.append(("hash", n, m["tool"], "sha1sum", m["sha1"], "md5sum", m["md5"]))
    if not has_hash and want("hash"):
        rows.append(("hash", 0, None, "sha1sum", None, "md5sum", None, "no hash command yet"))
    for path in (target_z2, target_z2 + ".table", target_gz, target_gz + ".index", target_bz2,
                 target_bz2 + ".table", target_iso, peer_out, os.path.join(out, "peer.cue")):
        if os.path.exists(path):
            os.remove(path)
    shutil.rmtree(os.path.join(out, "cue-out"), ignore_errors=True)

    print("tool against its peers, %.2f GiB image, medians of %d rounds (one thread and bz2"
          " compression: 1 round)" % (size / 2**30, rounds))
    if want("chdd"):
        print("  decompress chd: %s, %.0f MB of data in a %.0f MB CHD (chdman createcd"
              " defaults)" % (cd_chd, os.path.getsize(cd_image) / 1e6,
                              os.path.getsize(cd_chd) / 1e6))
    print("  %-16s %3s %8s  %-10s %8s %7s  %-15s %8s %7s  %s" % (
        "conversion", "N", "tool s", "peer", "peer s", "tool/", "floor", "floor s", "tool/",
        "targets"))
    for row in rows:
        what, n, mine, peer, theirs, floor_name, bare = row[:7]
        note = row[7] if len(row) > 7 else ""
        if mine is None:
            print("  %-16s %3s %8s  %-10s %8s %7s  %-15s %8s %7s  %s" % (
                what, n or "", "-", peer, "-", "-", floor_name, "-", "-", note))
            continue
        vs_peer = mine / theirs
        vs_floor = mine / bare
        checks = []
        if note == "fsync":
            note = ""
            checks.append("fsync'd write<=1.15x %s" % ("met" if vs_peer <= 1.15 else "MISSED"))
        elif note == "chdd":
            note = ""
            if n == 4:
                checks.append("chdman<=0.5x %s" % ("met" if vs_peer <= 0.5 else "MISSED"))
        elif note == "hash-bz2":
            note = ""
            checks.append("decompress<=1.2x %s" % ("met" if vs_peer <= 1.2 else "MISSED"))
        elif note == "chdv":
            note = ""
            checks.append("decompress<=1.3x %s" % ("met" if vs_peer <= 1.3 else "MISSED"))
        elif note == "hash-cue":
            note = ""
        elif what == "compress -f z2":
            checks.append("floor<=1.05x %s" % ("met" if vs_floor <= 1.05 else "MISSED"))
            checks.append("peer<=1x %s" % ("met" if vs_peer <= 1.0 else "MISSED"))
        elif what == "compress -f gz":
            checks.append("peer<=1x %s" % ("met" if vs_peer <= 1.0 else "MISSED"))
        elif what == "decompress z2":
            checks.append("peer<=1x %s" % ("met" if vs_peer <= 1.0 else "MISSED"))
            if 1 < n <= 8 and "z2d" in serial:
                speedup = serial["z2d"] / mine
                checks.append("speed-up %.1f >= %.1f %s" % (
                    speedup, 0.7 * n, "met" if speedup >= 0.7 * n else "MISSED"))
        elif what == "decompress bz2":
            checks.append("peer<=1.4x %s" % ("met" if vs_peer <= 1.4 else "MISSED"))
        elif what == "hash":
            checks.append("sha1sum<=1.2x %s" % ("met" if vs_peer <= 1.2 else "MISSED"))
        if note:
            checks.append(note)
        print("  %-16s %3d %8.2f  %-10s %8.2f %6.2fx  %-15s %8.2f %6.2fx  %s" % (
            what, n, mine, peer, theirs, vs_peer, floor_name, bare, vs_floor, "; ".join(checks)))


# ---- CHD writing against chdman ----

def make_chd_source(kind, megabytes):
    """An image of about `megabytes` MB of whole folders of the system (cached): for "cd" all of
    them under one folder of the root, so the root directory takes 2048 bytes and the volume
    check calls the image a CD; for "dvd" each in the root, which makes it longer: a DVD."""
    path = os.path.join(data, "chd-%s-%d.iso" % (kind, megabytes))
    if os.path.exists(path):
        return path
    wanted = megabytes * 1000 * 1000
    candidates = []
    for top in ("/usr/share", "/usr/lib"):
        if os.path.isdir(top):
            candidates += sorted(os.path.join(top, name) for name in os.listdir(top)
                                 if os.path.isdir(os.path.join(top, name)) and
                                 not os.path.islink(os.path.join(top, name)))
    # The bytes the files take on the disk: nearer than their lengths to what the image holds,
    # which stores each file in whole 2048-byte blocks.
    sizes = {}
    listing = subprocess.run(["du", "-s", "-B1"] + candidates, capture_output=True,
                             text=True).stdout
    for line in listing.splitlines():
        size, _, folder = line.partition("\t")
        sizes[folder] = int(size)
    chosen, total = [], 0
    for folder in candidates:
        size = sizes.get(folder, 0)
        if size and total + size <= wanted * 1.05:
            chosen.append(folder)
            total += size
        if total >= wanted * 0.95:
            break
    where = "files/" if kind == "cd" else ""
    grafts = ["%s%s/=%s" % (where, f.strip("/").replace("/", "_"), f) for f in chosen]
    log("making %s (%d MB) from %d folders" % (path, total // 10**6, len(chosen)))
    subprocess.run(["genisoimage", "-quiet", "-r", "-iso-level", "3", "-allow-limited-size",
                    "-o", path + ".tmp", "-graft-points"] + grafts,
                   check=True, stderr=subprocess.DEVNULL)
    # The root directory's length, as the volume check reads it from block 16.
    with open(path + ".tmp", "rb") as f:
        f.seek(16 * 2048 + 166)
        root = int.from_bytes(f.read(4), "little")
    if (root == 2048) != (kind == "cd"):
        os.remove(path + ".tmp")
        sys.exit("bench-tool: the %s image's root directory is %d bytes long" % (kind, root))
    os.replace(path + ".tmp", path)
    return path


def run_peak(command, target):
    """Seconds and peak resident bytes of one run, and the size of what it wrote; the target is
    removed first and the disk synced, outside the time. The peak comes from /usr/bin/time
    where it is installed: the maximum that wait4 gives a child of this script counts this
    script's own memory before the program started (the system keeps it across exec)."""
    if os.path.exists(target):
        os.remove(target)
    os.sync()
    peak_file = os.path.join(out, "peak.txt")
    timer = ["/usr/bin/time", "-f", "%M", "-o", peak_file] if os.path.exists(
        "/usr/bin/time") else []
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        process = subprocess.Popen(timer + command, stdout=sink, stderr=sink)
        _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)
    peak = usage.ru_maxrss * 1024
    if timer:
        with open(peak_file) as f:
            peak = int(f.read().split()[-1]) * 1024
    return seconds, peak, os.path.getsize(target)


def tool_writes_chd():
    """Whether the tool's compress takes -f chd (its help lists the forms)."""
    result = subprocess.run([tool, "compress", "--help"], capture_output=True, text=True)
    for line in result.stdout.splitlines():
        if "--format" in line:
            return "chd" in line.split("{")[-1].split("}")[0].split(",")
    return False


def chd_table():
    for program in ("chdman", "genisoimage"):
        if not shutil.which(program):
            sys.exit("bench-tool: %s is not installed (tools/install-deps.sh)" % program)
    writes_chd = tool_writes_chd()
    tool_chd = os.path.join(out, "t.chd")
    peer_chd = os.path.join(out, "peer.chd")
    rows = []
    for kind, row, megabytes in (("cd", "chdc-cd", chd_megabytes[0]),
                                 ("dvd", "chdc-dvd", chd_megabytes[1]),
                                 ("cue", "chdc-cue", 0)):
        if not want(row):
            continue
        if kind == "cue":
            make_cue_set()
            source = cue_sheet
        else:
            source = make_chd_source(kind, megabytes)
        if kind == "cue":
            peer_name = "createcd"
            peer_command = ["chdman", "createcd", "-i", source, "-o", peer_chd]
        elif kind == "cd":
            peer_name = "createcd"
            peer_command = ["chdman", "createcd", "-i", source, "-o", peer_chd]
        else:
            peer_name = "createraw"
            peer_command = ["chdman", "createraw", "-us", "2048", "-hs", "4096", "-i", source,
                            "-o", peer_chd]
        verified = None
        for n in counts:
            j = str(n)
            log("== %s, %d threads" % (row, n))
            runs = [("peer", lambda: run_peak(peer_command + ["-np", j], peer_chd))]
            if writes_chd:
                runs.insert(0, ("tool", lambda: run_peak(
                    [tool, "compress", source, "-f", "chd", "-j", j, "-o", tool_chd, "--force"],
                    tool_chd)))
            samples = {name: [] for name, _ in runs}
            for _ in range(rounds if n > 1 else 1):
                for name, run in runs:
                    samples[name].append(run())
            if writes_chd and verified is None:
                verified = subprocess.run(["chdman", "verify", "-i", tool_chd],
                                          capture_output=True).returncode == 0
            result = {}
            for name, values in samples.items():
                result[name] = (statistics.median(v[0] for v in values),
                                max(v[1] for v in values), values[-1][2])
            source_bytes = os.path.getsize(source) if kind != "cue" else sum(
                os.path.getsize(os.path.join(cue_folder, name)) for name in os.listdir(cue_folder))
            rows.append((row, source_bytes, n, result.get("tool"), peer_name, result["peer"],
                         verified))
    for path in (tool_chd, peer_chd):
        if os.path.exists(path):
            os.remove(path)

    mib = 2**20
    print("CHD writing against chdman, medians of %d rounds (one thread: 1 round); sizes and"
          " peak memory in MiB" % rounds)
    print("  %-9s %6s %3s  %-9s %8s %8s %6s  %8s %8s %6s  %8s %8s  %s" % (
        "row", "image", "N", "chdman", "tool", "chdman", "size/", "tool s", "chdman s", "time/",
        "tool pk", "chd pk", "targets"))
    for row, image_bytes, n, mine, peer_name, theirs, verified in rows:
        peer_seconds, peer_peak, peer_size = theirs
        if mine is None:
            print("  %-9s %6.0f %3d  %-9s %8s %8.1f %6s  %8s %8.2f %6s  %8s %8.0f  %s" % (
                row, image_bytes / mib, n, peer_name, "n/a", peer_size / mib, "-", "n/a",
                peer_seconds, "-", "n/a", peer_peak / mib,
                "spindle compress -f chd: not available"))
            continue
        seconds, peak, size = mine
        bound = 1.005 if row == "chdc-cue" else 1.01
        checks = ["time<=0.8x %s" % ("met" if seconds / peer_seconds <= 0.8 else "MISSED"),
                  "size<=%gx %s, %s" % (bound, "met" if size <= peer_size * bound else "MISSED",
                                        "smaller" if size < peer_size else "not smaller"),
                  "chdman verify %s" % ("ok" if verified else "FAILED")]
        print("  %-9s %6.0f %3d  %-9s %8.1f %8.1f %5.3fx  %8.2f %8.2f %5.2fx  %8.0f %8.0f  %s" % (
            row, image_bytes / mib, n, peer_name, size / mib, peer_size / mib,
            size / peer_size, seconds, peer_seconds, seconds / peer_seconds, peak / mib,
            peer_peak / mib, "; ".join(checks)))


main()
