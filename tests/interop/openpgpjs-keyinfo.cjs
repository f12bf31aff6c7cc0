// What OpenPGP.js reads of a certificate, as one JSON object on standard
// output, for the tests of certifications and self-signature edits:
//
//   openpgpjs-keyinfo.cjs CERT [SIGNER]
//
// users: verifyAllUsers with SIGNER's key (when given) as
// [userID, keyID, valid]; expires: getExpirationTime of the key and of
// each subkey (seconds since the epoch, null for never); primary: the
// user ID of getPrimaryUser; and of that user's self-certification the
// preferred algorithms, the preferred keyserver and the notations.
'use strict';
const fs = require('fs');
const openpgp = require(process.env.OPENPGPJS || 'openpgp');

const seconds = (t) => (t instanceof Date ? Math.floor(t.getTime() / 1000) : null);

(async () => {
  try {
    const key = await openpgp.readKey({ binaryKey: new Uint8Array(fs.readFileSync(process.argv[2])) });
    const out = {};
    if (process.argv[3]) {
      const signer = await openpgp.readKey({ binaryKey: new Uint8Array(fs.readFileSync(process.argv[3])) });
      out.users = (await key.verifyAllUsers([signer])).map((u) => [u.userID, u.keyID.toHex(), u.valid]);
    }
    out.expires = seconds(await key.getExpirationTime());
    out.subkey_expires = [];
    for (const s of key.subkeys) out.subkey_expires.push(seconds(await s.getExpirationTime()));
    const primary = await key.getPrimaryUser();
    const self = primary.selfCertification;
    out.primary = primary.user.userID ? primary.user.userID.userID : null;
    out.sym = self.preferredSymmetricAlgorithms;
    out.hash = self.preferredHashAlgorithms;
    out.compress = self.preferredCompressionAlgorithms;
    out.keyserver = self.preferredKeyServer;
    out.notations = (self.rawNotations || []).map((n) => [n.name, Buffer.from(n.value).toString('utf8')]);
    process.stdout.write(JSON.stringify(out) + '\n');
  } catch (e) {
    console.error(`openpgpjs-keyinfo: ${e.message}`);
    process.exit(1);
  }
})();
