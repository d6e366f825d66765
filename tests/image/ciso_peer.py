#!/usr/bin/python3
"""CSO, ZSO and DAX against another writer, maxcso 1.13 (tools/install-deps.sh puts it in
build/deps/npm): every file it writes of the fixtures, with each block size from 2048 to 64 KiB
in its cso1, cso2 and zso formats and in its dax format (whose frames have one size), is the
source to `spindle verify SOURCE FILE`, and a DAX file is served by the drive's own code
(`spindle read --raw`) and decompressed by the tool as the source is; and every file the tool
writes with those block sizes (CSO, CSO v2 and ZSO) decompresses with maxcso to the source's
bytes.

Exits 77 (skipped) with a line saying so when maxcso is absent.

Usage: ciso_peer.py SPINDLE_PROGRAM FIXTURE_DIR SCRATCH_DIR MAXCSO_PATH"""
import os
import shutil
import subprocess
import sys

BLOCK_SIZES = (2048, 4096, 8192, 16384, 32768, 65536)
PEER_FORMATS = (("cso1", "cso"), ("cso2", "cso"), ("zso", "zso"))


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode, result.stdout.decode(errors="replace") + result.stderr.decode(
        errors="replace")


def output_of(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.returncode, result.stdout


def check_dax(program, peer, scratch, name, source, data):
    """maxcso's DAX file of `source`: verify, the drive's sectors and the tool's decompression."""
    what = "%s, maxcso --format=dax" % name
    target = os.path.join(scratch, "peer.dax")
    back = os.path.join(scratch, "back.iso")
    status, out = run([peer, "--quiet", "--format=dax", source, "-o", target])
    assert status == 0, "%s: maxcso failed: %s" % (what, out)
    failures = []
    status, out = run([program, "verify", source, target])
    if status != 0:
        failures.append("%s: verify exits %d: %s" % (what, status, out))
    blocks = str(len(data) // 2048)
    served = [output_of([program, "read", path, "0", "--count", blocks, "--raw"])
              for path in (source, target)]
    if served[0][0] != 0 or served[0] != served[1]:
        failures.append("%s: the drive serves other sectors (read exits %d, %d)" %
                        (what, served[0][0], served[1][0]))
    status, out = run([program, "decompress", "--force", "-o", back, target])
    if status != 0 or open(back, "rb").read() != data:
        failures.append("%s: decompress gives other bytes: %s" % (what, out))
    for path in (target, back):
        if os.path.exists(path):
            os.remove(path)
    print("%s: done" % what)
    return failures


def main():
    program, fixtures, scratch, peer = sys.argv[1:5]
    if not os.access(peer, os.X_OK):
        peer = shutil.which("maxcso")
    if not peer:
        print("skipped: maxcso is not installed (tools/install-deps.sh installs it into "
              "build/deps/npm)")
        sys.exit(77)
    os.makedirs(scratch, exist_ok=True)
    failures = []
    for name in ("cd.iso", "dvd.iso"):
        source = os.path.join(fixtures, name)
        data = open(source, "rb").read()
        failures += check_dax(program, peer, scratch, name, source, data)
        for block in BLOCK_SIZES:
            for peer_format, suffix in PEER_FORMATS:
                what = "%s, maxcso --format=%s --block=%d" % (name, peer_format, block)
                target = os.path.join(scratch, "peer.%s" % suffix)
                status, out = run([peer, "--quiet", "--format=" + peer_format,
                                   "--block=%d" % block, source, "-o", target])
                assert status == 0, "%s: maxcso failed: %s" % (what, out)
                status, out = run([program, "verify", source, target])
                if status != 0:
                    failures.append("%s: verify exits %d: %s" % (what, status, out))
                os.remove(target)
            for form in ("cso", "cso2", "zso"):
                what = "%s, compress -f %s --block-size %d" % (name, form, block)
                target = os.path.join(scratch, "ours.%s" % form)
                back = os.path.join(scratch, "back.iso")
                status, out = run([program, "compress", "-f", form, "--block-size", str(block),
                                   "--force", "-o", target, source])
                assert status == 0, "%s: %s" % (what, out)
                status, out = run([peer, "--quiet", "--decompress", target, "-o", back])
                if status != 0 or open(back, "rb").read() != data:
                    failures.append("%s: maxcso --decompress gives other bytes: %s" % (what, out))
                for path in (target, back):
                    if os.path.exists(path):
                        os.remove(path)
            print("%s, %d-byte blocks: done" % (name, block))
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


main()
