// What OpenPGP.js makes of a key, as one JSON object on standard output,
// for the tests of keys made on a card:
//
//   openpgpjs-keycheck.cjs KEY [--secret]
//
// KEY is binary or armored, public or secret. algorithm and bits of the
// primary key; primary: the user ID of getPrimaryUser and the key flags
// of its self-certification (null without a valid one); expires:
// getExpirationTime (seconds since the epoch, null for never); subkeys:
// keyID, algorithm, bits, the key flags of the binding that verify()
// accepts (null and the error text when it refuses) and the expiration
// time. With --secret the key is read with readPrivateKey and, when
// protected, unlocked with decryptKey and the passphrase on standard input
// (without its line feed); decrypted tells whether every key of it is then
// unlocked.
'use strict';
const fs = require('fs');
const openpgp = require(process.env.OPENPGPJS || 'openpgp');

const seconds = (t) => (t instanceof Date ? Math.floor(t.getTime() / 1000) : null);
const flags = (sig) => (sig && sig.keyFlags ? sig.keyFlags[0] : null);

(async () => {
  try {
    const bytes = new Uint8Array(fs.readFileSync(process.argv[2]));
    const armored = Buffer.from(bytes.slice(0, 64)).toString('latin1').includes('-----BEGIN PGP');
    const source = armored ? { armoredKey: Buffer.from(bytes).toString('utf8') }
      : { binaryKey: bytes };
    const secret = process.argv[3] === '--secret';
    let key = secret ? await openpgp.readPrivateKey(source) : await openpgp.readKey(source);
    const out = {};
    if (secret) {
      if (!key.isDecrypted()) {
        const passphrase = fs.readFileSync(0, 'utf8').replace(/\n$/, '');
        key = await openpgp.decryptKey({ privateKey: key, passphrase });
      }
      out.decrypted = key.isDecrypted();
    }
    const info = key.getAlgorithmInfo();
    out.algorithm = info.algorithm;
    out.bits = info.bits;
    try {
      const primary = await key.getPrimaryUser();
      out.primary = { user: primary.user.userID.userID, flags: flags(primary.selfCertification) };
    } catch (e) {
      out.primary = null;
    }
    out.expires = key.users.length ? seconds(await key.getExpirationTime()) : null;
    out.subkeys = [];
    for (const s of key.subkeys) {
      const sub = { keyID: s.getKeyID().toHex().toUpperCase(), ...s.getAlgorithmInfo() };
      try {
        sub.flags = flags(await s.verify());
      } catch (e) {
        sub.flags = null;
        sub.error = e.message;
      }
      sub.expires = seconds(await s.getExpirationTime());
      out.subkeys.push(sub);
    }
    process.stdout.write(JSON.stringify(out) + '\n');
  } catch (e) {
    console.error(`openpgpjs-keycheck: ${e.message}`);
    process.exit(1);
  }
})();
