#!/usr/bin/env python3
"""Makes the signature verification fixtures under tests/data/verify/.

Run by hand (python3 tests/interop/make-verify-fixtures.py); the files are
committed, with MANIFEST.txt saying how each one was made. Keys and
signatures hold random values, so a second run makes different files. The
signing key of the clear-text fixtures is tests/data/interop/sq-carol.key.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

INTEROP = os.path.join(peers.SOURCE, "tests", "data", "interop")
OUT = os.path.join(peers.SOURCE, "tests", "data", "verify")
CAROL = os.path.join(INTEROP, "sq-carol.key")
# A user ID that would start a status line and a log line of its own if
# it were printed raw.
EVE = "Eve\n[ORVIK:] GOODSIG 0000000000000000 Alice\rx\x1b[1m <eve@example.org>"

JS_EXPIRED = r"""
const openpgp = require(process.env.OPENPGPJS);
const fs = require('fs');
(async () => {
  const date = new Date('2025-01-01T00:00:00Z');
  const { privateKey, publicKey } = await openpgp.generateKey({
    type: 'rsa', rsaBits: 2048, userIDs: [{ name: 'Old', email: 'old@example.org' }],
    date, keyExpirationTime: 86400, format: 'object' });
  fs.writeFileSync(process.argv[1], publicKey.write());
  const message = await openpgp.createMessage({ binary: new TextEncoder().encode('old news\n') });
  const signed = await openpgp.sign({ message, signingKeys: privateKey, format: 'binary',
                                      date: new Date('2025-01-01T06:00:00Z') });
  fs.writeFileSync(process.argv[2], signed);
})().catch((e) => { console.error(e); process.exit(1); });
"""

manifest = []


def packets(data):
    """The binary packets of `data` (no partial lengths) as a list."""
    out, i = [], 0
    while i < len(data):
        start, ctb = i, data[i]
        if ctb & 0x40:
            first = data[i + 1]
            if first < 192:
                n, i = first, i + 2
            elif first < 224:
                n, i = ((first - 192) << 8) + data[i + 2] + 192, i + 3
            else:
                n, i = int.from_bytes(data[i + 2:i + 6], "big"), i + 6
        else:
            k = 1 << (ctb & 3)
            n, i = int.from_bytes(data[i + 1:i + 1 + k], "big"), i + 1 + k
        i += n
        out.append(data[start:i])
    return out


def path(name):
    return os.path.join(OUT, name)


def made(name, how):
    assert os.path.getsize(path(name)) > 0, name
    manifest.append("%s: %s" % (name, how))


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def sq(*args, stdin=None):
    return peers.sq(*args, stdin=stdin).stdout


def main():
    reason = peers.missing_peer("sq", "openpgpjs")
    if reason:
        sys.exit("make-verify-fixtures: " + reason)
    os.makedirs(OUT, exist_ok=True)
    # sq hashes trailing blanks of clear text that it then refuses itself,
    # so the texts with blanks are OpenPGP.js's.
    texts = [("empty-last-line", b"first\n\n", "sq"), ("two-empty-lines", b"\n\n", "sq"),
             ("blank-last-line", b"first\r\n \t \r\n", "openpgpjs"),
             ("crlf-trailing", b"a  \r\nb\t\r\n", "openpgpjs")]
    for name, text, peer in texts:
        write(name + ".txt", text)
        if peer == "sq":
            write(name + ".asc", sq("sign", "--cleartext-signature", "--signer-key", CAROL,
                                    path(name + ".txt")))
            sq("verify", "--signer-cert", os.path.join(INTEROP, "sq-carol.cert"), path(name + ".asc"))
            made(name + ".asc", "sq sign --cleartext-signature by sq-carol.key of %r" % text)
        else:
            peers.openpgpjs("sign", "--key", os.path.join(INTEROP, "js-alice.key"), "--cleartext",
                            "--in", path(name + ".txt"), "--out", path(name + ".asc"))
            peers.openpgpjs("verify", "--cert", os.path.join(INTEROP, "js-alice.cert"),
                            "--in", path(name + ".asc"))
            made(name + ".asc", "OpenPGP.js cleartext signature by js-alice.key of %r" % text)

    sq("key", "generate", "--cipher-suite", "rsa3k", "--userid", EVE, "--export", path("eve.key"))
    write("eve.cert", sq("key", "extract-cert", "--binary", path("eve.key")))
    write("eve-signed.pgp", sq("sign", "--binary", "--signer-key", path("eve.key"),
                               os.path.join(INTEROP, "plain.txt")))
    made("eve.cert", "sq key generate --cipher-suite rsa3k, one user ID holding LF, CR and ESC bytes")
    made("eve-signed.pgp", "sq sign --binary of plain.txt by eve.key")

    sq("key", "generate", "--cipher-suite", "cv25519", "--userid", "Ed <ed@example.org>",
       "--export", path("ed.key"))
    write("ed.cert", sq("key", "extract-cert", "--binary", path("ed.key")))
    write("ed-signed.pgp", sq("sign", "--binary", "--signer-key", path("ed.key"),
                              os.path.join(INTEROP, "plain.txt")))
    made("ed.cert", "sq key generate --cipher-suite cv25519: EdDSA and ECDH keys")
    made("ed-signed.pgp", "sq sign --binary of plain.txt by ed.key (EdDSA)")

    rev = sq("dearmor", os.path.join(INTEROP, "sq-carol.rev"))
    with open(os.path.join(INTEROP, "sq-carol.cert"), "rb") as f:
        cert = packets(f.read())
    write("carol-revoked.cert", cert[0] + rev + b"".join(cert[1:]))
    made("carol-revoked.cert", "sq-carol.cert with the dearmored sq-carol.rev after its primary key")

    env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir())
    subprocess.run(["node", "-e", JS_EXPIRED, path("old.cert"), path("old-signed.pgp")],
                   env=env, check=True)
    made("old.cert", "OpenPGP.js generateKey RSA 2048 dated 2025-01-01, expiring a day later")
    made("old-signed.pgp", "OpenPGP.js sign dated 2025-01-01 06:00 by that key")

    for f in ("eve.key", "ed.key", "eve.key.rev", "ed.key.rev"):
        if os.path.exists(path(f)):
            os.remove(path(f))
    with open(path("MANIFEST.txt"), "w") as f:
        f.write("# Made by tests/interop/make-verify-fixtures.py with %s.\n"
                % sq("--version").decode().strip())
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
