#!/usr/bin/env python3
"""Makes the interop fixtures under tests/data/interop/ with the two peers.

Run once by hand (python3 tests/interop/make-fixtures.py); the files it
makes are committed, with MANIFEST.txt saying how each one was made. Keys
and signatures hold random values, so a second run makes different files:
rerun it only to add fixtures, and commit the whole set then.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

OUT = os.path.join(peers.SOURCE, "tests", "data", "interop")
PLAIN = b"Dear peer,\r\nthis line ends in blanks   \nand this one in a tab\t\n-- \nFrom the fixtures\n"
# Long enough that streaming writers cut it into partial body chunks.
LARGE = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(20000))
SYM_PASS = "interop-pass"
CIPHERS = ["tripledes", "cast5", "blowfish", "aes128", "aes192", "aes256", "twofish"]

manifest = []


def path(name):
    return os.path.join(OUT, name)


def made(name, how):
    assert os.path.getsize(path(name)) > 0, name
    manifest.append("%s: %s" % (name, how))


def js(*args):
    peers.openpgpjs(*[a if not a.startswith("@") else path(a[1:]) for a in args])


def sq(*args):
    peers.sq(*[a if not a.startswith("@") else path(a[1:]) for a in args])


def sq_pw(password, *args):
    peers.sq_with_password([a if not a.startswith("@") else path(a[1:]) for a in args], password)


def main():
    reason = peers.missing_peer("sq", "openpgpjs")
    if reason:
        sys.exit("make-fixtures: " + reason)
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    with open(path("plain.txt"), "wb") as f:
        f.write(PLAIN)
    with open(path("large.bin"), "wb") as f:
        f.write(LARGE)
    made("plain.txt", "the plaintext of the messages below (CR LF, trailing blanks and a tab, a dash line)")
    made("large.bin", "20000 bytes of a fixed pattern, the plaintext of the partial-length messages")

    # Keys.
    js("genkey", "--uid", "Alice <alice@example.org>", "--uid", "Alice Work <alice@work.example>",
       "--revoke-uid", "Alice Work <alice@work.example>", "--date", "2026-01-01T00:00:00Z",
       "--out", "@js-alice.key", "--cert-out", "@js-alice.cert")
    made("js-alice.key", "OpenPGP.js genkey: RSA 2048 with an RSA 2048 encryption subkey, two user IDs, the second revoked, no passphrase")
    made("js-alice.cert", "OpenPGP.js: the public key of js-alice.key")
    js("genkey", "--uid", "Bob <bob@example.org>", "--date", "2025-01-01T00:00:00Z",
       "--subkey-expires", "3600", "--passphrase", "bob-pass",
       "--out", "@js-bob-protected.key", "--cert-out", "@js-bob.cert")
    made("js-bob-protected.key", "OpenPGP.js genkey: RSA 2048, created 2025-01-01, its encryption subkey expired an hour later; protected with the passphrase bob-pass")
    made("js-bob.cert", "OpenPGP.js: the public key of js-bob-protected.key")
    sq("key", "generate", "--cipher-suite", "rsa3k", "--creation-time", "20260101",
       "--userid", "Carol <carol@example.org>", "--userid", "Carol Two <carol@two.example>",
       "--export", "@sq-carol.key", "--rev-cert", "@sq-carol.rev")
    made("sq-carol.key", "sq key generate --cipher-suite rsa3k: RSA 3072 with signing, encryption and authentication subkeys, two user IDs, no password (armored)")
    made("sq-carol.rev", "sq key generate: the revocation certificate of sq-carol.key (armored)")
    sq("key", "extract-cert", "--binary", "--output", "@sq-carol.cert", "@sq-carol.key")
    made("sq-carol.cert", "sq key extract-cert --binary of sq-carol.key")
    sq_pw("dave-pass", "key", "generate", "--cipher-suite", "rsa3k", "--creation-time", "20260101",
          "--userid", "Dave <dave@example.org>", "--cannot-authenticate", "--with-password",
          "--export", "@sq-dave-protected.key", "--rev-cert", "@sq-dave.rev")
    os.remove(path("sq-dave.rev"))
    made("sq-dave-protected.key", "sq key generate --cipher-suite rsa3k --with-password (dave-pass): RSA 3072, signing and encryption subkeys (armored)")
    sq("key", "extract-cert", "--binary", "--output", "@sq-dave.cert", "@sq-dave-protected.key")
    made("sq-dave.cert", "sq key extract-cert --binary of sq-dave-protected.key")

    # Signed messages.
    js("sign", "--key", "@js-alice.key", "--in", "@plain.txt", "--out", "@js-signed.pgp")
    made("js-signed.pgp", "OpenPGP.js sign: one-pass signature, binary literal data, signature by js-alice.key")
    js("sign", "--key", "@js-alice.key", "--text", "--in", "@plain.txt", "--out", "@js-signed-text.pgp")
    made("js-signed-text.pgp", "OpenPGP.js sign of plain.txt as text: text-mode literal data and a canonical-text signature")
    js("sign", "--key", "@js-bob-protected.key", "--passphrase", "bob-pass", "--detached",
       "--in", "@plain.txt", "--out", "@js-detached.sig")
    made("js-detached.sig", "OpenPGP.js sign --detached of plain.txt by js-bob-protected.key (binary signature)")
    js("sign", "--key", "@js-alice.key", "--cleartext", "--in", "@plain.txt", "--out", "@js-clearsigned.asc")
    made("js-clearsigned.asc", "OpenPGP.js cleartext signature of plain.txt by js-alice.key")
    for algo in ("zip", "zlib"):
        js("sign", "--key", "@js-alice.key", "--compress", algo, "--in", "@plain.txt",
           "--out", "@js-signed-%s.pgp" % algo)
        made("js-signed-%s.pgp" % algo, "OpenPGP.js: the signed message of js-signed.pgp compressed with %s" % algo.upper())
    js("sign", "--key", "@js-alice.key", "--stream", "--in", "@large.bin", "--out", "@js-signed-partial.pgp")
    made("js-signed-partial.pgp", "OpenPGP.js sign --stream of large.bin by js-alice.key: literal data in partial body chunks")
    js("encrypt", "--password", SYM_PASS, "--cipher", "aes128", "--compress", "zip", "--stream",
       "--in", "@large.bin", "--out", "@js-sym-zip-partial.pgp")
    made("js-sym-zip-partial.pgp", "OpenPGP.js encrypt --stream of large.bin with the password %s, AES-128, ZIP-compressed: encrypted data in partial body chunks" % SYM_PASS)
    sq("sign", "--binary", "--signer-key", "@sq-carol.key", "--output", "@sq-signed.pgp", "@plain.txt")
    made("sq-signed.pgp", "sq sign --binary of plain.txt by sq-carol.key (signing subkey)")
    sq("sign", "--binary", "--signer-key", "@sq-carol.key", "--output", "@sq-signed-large.pgp", "@large.bin")
    made("sq-signed-large.pgp", "sq sign --binary of large.bin by sq-carol.key: a literal packet with a five-byte length")
    sq("sign", "--detached", "--signer-key", "@sq-carol.key", "--output", "@sq-detached.asc", "@plain.txt")
    made("sq-detached.asc", "sq sign --detached of plain.txt by sq-carol.key (armored)")
    sq("sign", "--cleartext-signature", "--signer-key", "@sq-carol.key", "--output", "@sq-clearsigned.asc", "@plain.txt")
    made("sq-clearsigned.asc", "sq sign --cleartext-signature of plain.txt by sq-carol.key")

    # Passphrase-encrypted messages.
    for cipher in CIPHERS:
        js("encrypt", "--password", SYM_PASS, "--cipher", cipher, "--in", "@plain.txt",
           "--out", "@js-sym-%s.pgp" % cipher)
        made("js-sym-%s.pgp" % cipher, "OpenPGP.js encrypt of plain.txt with the password %s, cipher %s, integrity protected" % (SYM_PASS, cipher))
    sq_pw(SYM_PASS, "encrypt", "--binary", "--symmetric", "--output", "@sq-sym.pgp", "@plain.txt")
    made("sq-sym.pgp", "sq encrypt --symmetric --binary of plain.txt with the password %s" % SYM_PASS)

    # Public-key encrypted messages.
    js("encrypt", "--to", "@js-alice.cert", "--in", "@plain.txt", "--out", "@js-enc-alice.pgp")
    made("js-enc-alice.pgp", "OpenPGP.js encrypt of plain.txt to js-alice.cert")
    js("encrypt", "--to", "@sq-carol.cert", "--sign-key", "@js-alice.key", "--compress", "zlib",
       "--armor", "--in", "@plain.txt", "--out", "@js-enc-sign-carol.asc")
    made("js-enc-sign-carol.asc", "OpenPGP.js encrypt to sq-carol.cert, signed by js-alice.key, ZLIB-compressed, armored")
    for algo in ("zip", "zlib"):
        sq("encrypt", "--binary", "--compression", algo, "--recipient-cert", "@js-alice.cert",
           "--output", "@sq-enc-alice-%s.pgp" % algo, "@plain.txt")
        made("sq-enc-alice-%s.pgp" % algo, "sq encrypt --binary --compression %s of plain.txt to js-alice.cert" % algo)
    sq("encrypt", "--binary", "--recipient-cert", "@sq-dave.cert", "--signer-key", "@sq-carol.key",
       "--output", "@sq-enc-sign-dave.pgp", "@large.bin")
    made("sq-enc-sign-dave.pgp", "sq encrypt --binary of large.bin to sq-dave.cert, signed by sq-carol.key")

    with open(path("MANIFEST.txt"), "w") as f:
        f.write("# Made by tests/interop/make-fixtures.py with sq %s and OpenPGP.js %s.\n"
                % (peers.sq("--version").stdout.decode().split()[1], peers.OPENPGPJS_VERSION))
        f.write("# Passwords and passphrases are test values, never used elsewhere.\n")
        for line in manifest:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
