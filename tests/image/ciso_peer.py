#!/usr/bin/python3
"""CSO and ZSO against another writer, maxcso 1.13 (tools/install-deps.sh puts it in
build/deps/npm): every file it writes of the fixtures, with each block size from 2048 to 64 KiB
in its cso1, cso2 and zso formats, is the source to `spindle verify SOURCE FILE`; and every file
the tool writes with those block sizes decompresses with maxcso to the source's bytes.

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
            for form in ("cso", "zso"):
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
