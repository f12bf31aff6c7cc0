#!/usr/bin/env python3
"""Makes the public-key decryption fixtures under tests/data/seckey/ with
the two peers: RSA 4096 keys (one protected by each peer), messages to one
and to several recipients, and hidden-recipient copies.

Run once by hand (python3 tests/interop/make-seckey-fixtures.py) after
make-fixtures.py, whose keys and plaintext it reuses; the files are
committed with MANIFEST.txt. Keys and session keys are random, so a second
run makes different files.

A hidden-recipient copy is the peer's message with the key ID of every
session-key packet set to zero: the key ID is not part of what the
recipient decrypts, so the copy is what a writer of hidden recipients
would have sent.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

INTEROP = os.path.join(peers.SOURCE, "tests", "data", "interop")
OUT = os.path.join(peers.SOURCE, "tests", "data", "seckey")

manifest = []


def path(name):
    if name.startswith("interop/"):
        return os.path.join(INTEROP, name[len("interop/"):])
    return os.path.join(OUT, name)


def made(name, how):
    assert os.path.getsize(path(name)) > 0, name
    manifest.append("%s: %s" % (name, how))


def arg(a):
    return path(a[1:]) if a.startswith("@") else a


def js(*args):
    peers.openpgpjs(*[arg(a) for a in args])


def sq(*args):
    peers.sq(*[arg(a) for a in args])


def sq_pw(password, *args):
    peers.sq_with_password([arg(a) for a in args], password)


def packets(data):
    """(tag, header start, body start, body end) of each packet with a
    definite length; stops at the first other one."""
    out = []
    i = 0
    while i < len(data):
        ctb = data[i]
        if ctb & 0x40:
            tag = ctb & 0x3F
            first = data[i + 1]
            if first < 192:
                hlen, blen = 2, first
            elif first < 224:
                hlen, blen = 3, ((first - 192) << 8) + data[i + 2] + 192
            elif first == 255:
                hlen, blen = 6, int.from_bytes(data[i + 2:i + 6], "big")
            else:
                break
        else:
            tag = (ctb >> 2) & 0x0F
            ltype = ctb & 3
            if ltype == 3:
                break
            n = 1 << ltype
            hlen, blen = 1 + n, int.from_bytes(data[i + 1:i + 1 + n], "big")
        out.append((tag, i, i + hlen, i + hlen + blen))
        if tag != 1:
            break
        i += hlen + blen
    return out


def hide_recipients(src, dst):
    data = bytearray(open(path(src), "rb").read())
    count = 0
    for tag, _, body, _ in packets(bytes(data)):
        if tag == 1:
            data[body + 1:body + 9] = bytes(8)  # version byte, then the key ID
            count += 1
    assert count, src
    with open(path(dst), "wb") as f:
        f.write(data)


def main():
    reason = peers.missing_peer("sq", "openpgpjs")
    if reason:
        sys.exit("make-seckey-fixtures: " + reason)
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)

    js("genkey", "--uid", "Erin <erin@example.org>", "--bits", "4096", "--date", "2026-01-01T00:00:00Z",
       "--passphrase", "erin-pass", "--out", "@js-erin-protected.key", "--cert-out", "@js-erin.cert")
    made("js-erin-protected.key", "OpenPGP.js genkey --bits 4096: RSA 4096 with an RSA 4096 encryption subkey, protected with the passphrase erin-pass")
    made("js-erin.cert", "OpenPGP.js: the public key of js-erin-protected.key")
    sq_pw("frank-pass", "key", "generate", "--cipher-suite", "rsa4k", "--creation-time", "20260101",
          "--userid", "Frank <frank@example.org>", "--cannot-authenticate", "--with-password",
          "--export", "@sq-frank-protected.key", "--rev-cert", "@sq-frank.rev")
    os.remove(path("sq-frank.rev"))
    made("sq-frank-protected.key", "sq key generate --cipher-suite rsa4k --with-password (frank-pass): RSA 4096, signing and encryption subkeys (armored)")
    sq("key", "extract-cert", "--binary", "--output", "@sq-frank.cert", "@sq-frank-protected.key")
    made("sq-frank.cert", "sq key extract-cert --binary of sq-frank-protected.key")

    js("encrypt", "--to", "@js-erin.cert", "--in", "@interop/plain.txt", "--out", "@js-enc-erin.pgp")
    made("js-enc-erin.pgp", "OpenPGP.js encrypt of interop/plain.txt to js-erin.cert (RSA 4096)")
    sq("encrypt", "--binary", "--recipient-cert", "@sq-frank.cert", "--output", "@sq-enc-frank.pgp",
       "@interop/plain.txt")
    made("sq-enc-frank.pgp", "sq encrypt --binary of interop/plain.txt to sq-frank.cert (RSA 4096)")
    js("encrypt", "--to", "@interop/js-alice.cert", "--to", "@interop/sq-carol.cert", "--to", "@sq-frank.cert",
       "--compress", "zip", "--in", "@interop/plain.txt", "--out", "@js-enc-multi.pgp")
    made("js-enc-multi.pgp", "OpenPGP.js encrypt of interop/plain.txt to js-alice.cert, sq-carol.cert and sq-frank.cert (RSA 2048, 3072, 4096), ZIP-compressed")
    sq("encrypt", "--binary", "--compression", "none", "--recipient-cert", "@interop/sq-dave.cert",
       "--recipient-cert", "@js-erin.cert", "--recipient-cert", "@interop/js-alice.cert",
       "--output", "@sq-enc-multi.pgp", "@interop/plain.txt")
    made("sq-enc-multi.pgp", "sq encrypt --binary --compression none of interop/plain.txt to sq-dave.cert, js-erin.cert and js-alice.cert (RSA 3072, 4096, 2048)")

    hide_recipients("interop/sq-enc-alice-zip.pgp", "sq-enc-alice-hidden.pgp")
    made("sq-enc-alice-hidden.pgp", "interop/sq-enc-alice-zip.pgp with the key ID of its session-key packet zeroed (hidden recipient)")
    hide_recipients("js-enc-erin.pgp", "js-enc-erin-hidden.pgp")
    made("js-enc-erin-hidden.pgp", "js-enc-erin.pgp with the key ID of its session-key packet zeroed (hidden recipient, protected key)")
    hide_recipients("js-enc-multi.pgp", "js-enc-multi-hidden.pgp")
    made("js-enc-multi-hidden.pgp", "js-enc-multi.pgp with the key IDs of its three session-key packets zeroed")

    with open(path("MANIFEST.txt"), "w") as f:
        f.write("# Made by tests/interop/make-seckey-fixtures.py with sq %s and OpenPGP.js %s.\n"
                % (peers.sq("--version").stdout.decode().split()[1], peers.OPENPGPJS_VERSION))
        f.write("# Passphrases are test values, never used elsewhere.\n")
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
