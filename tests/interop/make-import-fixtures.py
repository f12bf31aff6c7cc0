#!/usr/bin/env python3
"""Makes the import fixtures under tests/data/import/ with the two peers.

Run once by hand (python3 tests/interop/make-import-fixtures.py); the files
are committed with MANIFEST.txt. Keys hold random values, so a second run
makes different files: rerun it only to add fixtures, and commit the set.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

OUT = os.path.join(peers.SOURCE, "tests", "data", "import")
manifest = []

JS_ECC_AND_REVOCATION = r"""
const openpgp = require(process.env.OPENPGPJS);
const fs = require('fs');
(async () => {
  const out = process.argv[1];
  const date = new Date('2026-01-01T00:00:00Z');
  const ecc = await openpgp.generateKey({ type: 'ecc', curve: 'curve25519Legacy',
    userIDs: [{ name: 'Frank', email: 'frank@example.org' }], format: 'binary', date });
  fs.writeFileSync(out + '/js-frank-ecc.cert', ecc.publicKey);
  const rsa = await openpgp.generateKey({ type: 'rsa', rsaBits: 2048, date,
    userIDs: [{ name: 'Grace', email: 'grace@example.org' }], format: 'armored' });
  fs.writeFileSync(out + '/js-grace.cert', rsa.publicKey);
  fs.writeFileSync(out + '/js-grace.rev', rsa.revocationCertificate);
})().catch((e) => { console.error(e); process.exit(1); });
"""


def path(name):
    return os.path.join(OUT, name)


def made(name, how):
    assert os.path.getsize(path(name)) > 0, name
    manifest.append("%s: %s" % (name, how))


def sq(*args, stdin=None):
    return peers.sq(*[a if not a.startswith("@") else path(a[1:]) for a in args], stdin=stdin)


def main():
    missing = peers.missing_peer("sq", "openpgpjs")
    if missing:
        sys.exit(missing)
    os.makedirs(OUT, exist_ok=True)
    sq("key", "generate", "--cipher-suite", "rsa3k", "--creation-time", "20260101",
       "--userid", "Erin <erin@example.org>", "--userid", "Erin Two <erin@two.example>",
       "--export", "@sq-erin.key", "--rev-cert", "@sq-erin.rev")
    made("sq-erin.key", "sq key generate --cipher-suite rsa3k: RSA 3072 with signing (back-signed), encryption and authentication subkeys, two user IDs, no password (armored)")
    made("sq-erin.rev", "sq key generate: the revocation certificate of sq-erin.key (armored as a signature)")
    sq("key", "extract-cert", "--binary", "--output", "@sq-erin.cert", "@sq-erin.key")
    made("sq-erin.cert", "sq key extract-cert --binary of sq-erin.key")
    sq("dearmor", "--output", "@sq-erin-rev.sig", "@sq-erin.rev")
    made("sq-erin-rev.sig", "sq dearmor of sq-erin.rev: the bare revocation signature")
    sq("key", "userid", "add", "--userid", "Erin Three <erin@three.example>",
       "--output", "@sq-erin-uid3.key", "@sq-erin.key")
    sq("key", "extract-cert", "--binary", "--output", "@sq-erin-uid3.cert", "@sq-erin-uid3.key")
    os.remove(path("sq-erin-uid3.key"))
    made("sq-erin-uid3.cert", "sq key userid add of a third user ID to sq-erin.key, extract-cert --binary")
    sq("certify", "--binary", "--output", "@sq-erin-certified.cert",
       os.path.join(peers.SOURCE, "tests", "data", "interop", "sq-carol.key"),
       "@sq-erin.cert", "Erin <erin@example.org>")
    made("sq-erin-certified.cert", "sq certify by sq-carol.key of Erin's first user ID (binary)")
    rev = sq("revoke", "userid", "--binary", "--certificate", "@sq-erin.key",
             "Erin Two <erin@two.example>", "retired", "gone")
    with open(path("sq-erin-uid2-revoked.key"), "wb") as f:
        f.write(rev.stdout)
    sq("key", "extract-cert", "--binary", "--output", "@sq-erin-uid2-revoked.cert",
       "@sq-erin-uid2-revoked.key")
    os.remove(path("sq-erin-uid2-revoked.key"))
    made("sq-erin-uid2-revoked.cert", "sq revoke userid of Erin Two, extract-cert --binary")
    sq("key", "generate", "--cipher-suite", "cv25519", "--creation-time", "20260101",
       "--userid", "Heidi <heidi@example.org>", "--export", "@sq-heidi-ecc.key")
    sq("key", "extract-cert", "--binary", "--output", "@sq-heidi-ecc.cert", "@sq-heidi-ecc.key")
    os.remove(path("sq-heidi-ecc.key"))
    os.remove(path("sq-heidi-ecc.key.rev"))
    made("sq-heidi-ecc.cert", "sq key generate --cipher-suite cv25519: EdDSA and ECDH keys (binary cert)")
    env = dict(os.environ, OPENPGPJS=peers.openpgpjs_dir() or "")
    subprocess.run(["node", "-e", JS_ECC_AND_REVOCATION, OUT], check=True, env=env)
    made("js-frank-ecc.cert", "OpenPGP.js generateKey type ecc (curve25519): EdDSA and ECDH keys (binary)")
    made("js-grace.cert", "OpenPGP.js generateKey RSA 2048 (armored)")
    made("js-grace.rev", "OpenPGP.js generateKey: the revocation certificate of js-grace.cert (armored)")
    with open(path("MANIFEST.txt"), "w") as f:
        f.write("# Made by tests/interop/make-import-fixtures.py with sq 0.27.0 and OpenPGP.js 6.3.3.\n")
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
