// A small command-line front end over OpenPGP.js, so that fixture scripts
// and live interop tests can drive it like `sq`. Inputs and outputs are
// files; "-" is standard input or output.
//
//   genkey   --uid U [--uid U2...] [--bits N] [--passphrase P] [--date ISO]
//            [--subkey-expires SECONDS] [--revoke-uid U] --out KEY --cert-out CERT
//   sign     --key KEY [--passphrase P] --in F --out F
//            [--detached] [--cleartext] [--text] [--compress zip|zlib] [--armor] [--stream]
//   encrypt  (--password P [--cipher NAME] | --to CERT) --in F --out F
//            [--compress zip|zlib] [--sign-key KEY] [--armor] [--stream]
// --stream feeds the input as a stream, so that the data goes out in
// partial body chunks.
//   decrypt  (--password P | --key KEY [--passphrase P] | --session-key ALGO:HEX)
//            --in F --out F
//            [--allow-unauthenticated] [--cert CERT]
// --cert demands a valid signature by CERT inside the message.
// --session-key takes the cipher id and the key in hex, as sq does;
// --allow-unauthenticated reads encrypted data without an MDC (type 9).
//   verify   --cert CERT --in F [--signature SIG] [--out F]
//   verify-cert --cert CERT --signer CERT
//            checks the certifications by SIGNER of CERT's first user ID;
//            fails unless one of them is valid
//   check-key --cert CERT
//            checks the primary key and prints the key ID (hex) of the key
//            OpenPGP.js would sign with
//   armor    --type message|signature|public|private --in F --out F
//   dearmor  --in F --out F
//
// The module is found through the OPENPGPJS variable (a folder holding the
// package) or the normal module search.
'use strict';
const fs = require('fs');
const openpgp = require(process.env.OPENPGPJS || 'openpgp');

function parseArgs(argv) {
  const args = { _: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) { args._.push(a); continue; }
    const name = a.slice(2);
    const flags = ['detached', 'cleartext', 'text', 'armor', 'stream', 'allow-unauthenticated'];
    if (flags.includes(name)) { args[name] = true; continue; }
    const value = argv[++i];
    if (value === undefined) throw new Error(`--${name} needs a value`);
    if (args[name] === undefined) args[name] = value;
    else args[name] = [].concat(args[name], value);
  }
  return args;
}

const list = (v) => (v === undefined ? [] : [].concat(v));
const readBytes = (f) => new Uint8Array(f === '-' ? fs.readFileSync(0) : fs.readFileSync(f));
// Compression and streaming results come as web streams: collect them.
async function collect(data) {
  if (!data || typeof data.getReader !== 'function') return data;
  const reader = data.getReader();
  const chunks = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(typeof value === 'string' ? Buffer.from(value, 'utf8') : Buffer.from(value));
  }
  return Buffer.concat(chunks);
}
async function writeOut(f, value) {
  const data = await collect(await value);
  const buf = typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data);
  if (f === undefined || f === '-') process.stdout.write(buf);
  else fs.writeFileSync(f, buf);
}
const isArmored = (bytes) => Buffer.from(bytes.slice(0, 64)).toString('latin1').includes('-----BEGIN PGP');

async function readAnyKey(file, passphrase) {
  const bytes = readBytes(file);
  const key = isArmored(bytes)
    ? await openpgp.readKey({ armoredKey: Buffer.from(bytes).toString('utf8') })
    : await openpgp.readKey({ binaryKey: bytes });
  if (passphrase !== undefined && key.isPrivate() && !key.isDecrypted()) {
    return openpgp.decryptKey({ privateKey: key, passphrase });
  }
  return key;
}

async function readAnyMessage(bytes) {
  return isArmored(bytes)
    ? openpgp.readMessage({ armoredMessage: Buffer.from(bytes).toString('utf8') })
    : openpgp.readMessage({ binaryMessage: bytes });
}

// Streamed input makes OpenPGP.js write partial body lengths.
function asStream(bytes) {
  let offset = 0;
  return new ReadableStream({
    pull(controller) {
      if (offset >= bytes.length) { controller.close(); return; }
      controller.enqueue(bytes.slice(offset, offset + 4096));
      offset += 4096;
    },
  });
}
const source = (a, data) => (a.stream ? asStream(data) : data);

const compression = (name) => openpgp.enums.compression[name || 'uncompressed'];

async function genkey(a) {
  const userIDs = list(a.uid).map((u) => {
    const m = /^(.*?)\s*<(.*)>$/.exec(u);
    return m ? { name: m[1], email: m[2] } : { name: u };
  });
  const subkey = { sign: false };
  if (a['subkey-expires'] !== undefined) subkey.keyExpirationTime = Number(a['subkey-expires']);
  const opts = {
    type: 'rsa', rsaBits: Number(a.bits || 2048), userIDs, subkeys: [subkey], format: 'object',
    date: a.date ? new Date(a.date) : new Date(),
  };
  let { privateKey } = await openpgp.generateKey(opts);
  if (a['revoke-uid']) {
    const index = privateKey.users.findIndex((u) => u.userID && u.userID.userID === a['revoke-uid']);
    if (index < 0) throw new Error(`no user ID ${a['revoke-uid']}`);
    const reason = { flag: openpgp.enums.reasonForRevocation.userIDInvalid, string: 'no longer used' };
    privateKey.users[index] = await privateKey.users[index].revoke(privateKey.keyPacket, reason, opts.date);
  }
  let out = privateKey;
  if (a.passphrase !== undefined) out = await openpgp.encryptKey({ privateKey, passphrase: a.passphrase });
  await writeOut(a.out, out.write());
  if (a['cert-out']) await writeOut(a['cert-out'], privateKey.toPublic().write());
}

async function sign(a) {
  const key = await readAnyKey(a.key, a.passphrase);
  const data = readBytes(a.in);
  if (a.cleartext) {
    const message = await openpgp.createCleartextMessage({ text: Buffer.from(data).toString('utf8') });
    await writeOut(a.out, await openpgp.sign({ message, signingKeys: key }));
    return;
  }
  let message = a.text
    ? await openpgp.createMessage({ text: Buffer.from(data).toString('utf8') })
    : await openpgp.createMessage({ binary: source(a, data) });
  const format = a.armor ? 'armored' : 'binary';
  if (a.detached) {
    await writeOut(a.out, await openpgp.sign({ message, signingKeys: key, detached: true, format }));
    return;
  }
  if (a.compress) {
    // Sign, then compress the signed message, as a compressing signer does.
    const signed = await openpgp.sign({ message, signingKeys: key, format: 'object' });
    const compressed = await signed.compress(compression(a.compress));
    await writeOut(a.out, a.armor ? compressed.armor() : compressed.write());
    return;
  }
  await writeOut(a.out, await openpgp.sign({ message, signingKeys: key, format }));
}

async function encrypt(a) {
  const data = readBytes(a.in);
  const message = await openpgp.createMessage({ binary: source(a, data) });
  const config = { preferredCompressionAlgorithm: compression(a.compress), aeadProtect: false };
  if (a.cipher) config.preferredSymmetricAlgorithm = openpgp.enums.symmetric[a.cipher];
  const opts = { message, config, format: a.armor ? 'armored' : 'binary' };
  if (a.password !== undefined) opts.passwords = [a.password];
  if (a.to) opts.encryptionKeys = await Promise.all(list(a.to).map((f) => readAnyKey(f)));
  if (a['sign-key']) opts.signingKeys = await readAnyKey(a['sign-key'], a.passphrase);
  await writeOut(a.out, await openpgp.encrypt(opts));
}

async function decrypt(a) {
  const message = await readAnyMessage(readBytes(a.in));
  const opts = { message, format: 'binary' };
  if (a['allow-unauthenticated']) opts.config = { allowUnauthenticatedMessages: true };
  if (a.password !== undefined) opts.passwords = [a.password];
  if (a.key) opts.decryptionKeys = await readAnyKey(a.key, a.passphrase);
  if (a.cert) {
    opts.verificationKeys = await Promise.all(list(a.cert).map((f) => readAnyKey(f)));
    opts.expectSigned = true; // throws unless a signature verifies
  }
  if (a['session-key']) {
    const [id, hex] = a['session-key'].split(':');
    opts.sessionKeys = {
      data: new Uint8Array(Buffer.from(hex, 'hex')),
      algorithm: openpgp.enums.read(openpgp.enums.symmetric, Number(id)),
    };
  }
  const { data } = await openpgp.decrypt(opts);
  await writeOut(a.out, data);
}

async function verify(a) {
  const verificationKeys = await Promise.all(list(a.cert).map((f) => readAnyKey(f)));
  const bytes = readBytes(a.in);
  let result;
  if (a.signature) {
    const sigBytes = readBytes(a.signature);
    const signature = isArmored(sigBytes)
      ? await openpgp.readSignature({ armoredSignature: Buffer.from(sigBytes).toString('utf8') })
      : await openpgp.readSignature({ binarySignature: sigBytes });
    const message = await openpgp.createMessage({ binary: bytes });
    result = await openpgp.verify({ message, signature, verificationKeys, format: 'binary' });
  } else if (Buffer.from(bytes.slice(0, 40)).toString('latin1').includes('BEGIN PGP SIGNED MESSAGE')) {
    const message = await openpgp.readCleartextMessage({ cleartextMessage: Buffer.from(bytes).toString('utf8') });
    result = await openpgp.verify({ message, verificationKeys });
  } else {
    const message = await readAnyMessage(bytes);
    result = await openpgp.verify({ message, verificationKeys, format: 'binary' });
  }
  for (const s of result.signatures) await s.verified; // throws on a bad signature
  if (result.signatures.length === 0) throw new Error('no signature');
  if (a.out) await writeOut(a.out, result.data);
}

async function verifyCert(a) {
  const key = await readAnyKey(a.cert);
  const signer = await readAnyKey(a.signer);
  const user = key.users.find((u) => u.userID);
  if (!user) throw new Error('no user ID');
  const results = await user.verifyAllCertifications([signer]);
  const id = signer.getKeyID().toHex();
  if (!results.some((r) => r.keyID.toHex() === id && r.valid === true)) {
    throw new Error(`no valid certification by ${id}: ${JSON.stringify(results.map((r) => [r.keyID.toHex(), r.valid]))}`);
  }
}

async function checkKey(a) {
  const key = await readAnyKey(a.cert);
  await key.verifyPrimaryKey();
  const signing = await key.getSigningKey();
  process.stdout.write(signing.getKeyID().toHex() + '\n');
}

async function armor(a) {
  const types = { message: 'message', signature: 'signature', public: 'publicKey', private: 'privateKey' };
  const type = openpgp.enums.armor[types[a.type || 'message']];
  await writeOut(a.out, openpgp.armor(type, readBytes(a.in)));
}

async function dearmor(a) {
  const { data } = await openpgp.unarmor(Buffer.from(readBytes(a.in)).toString('utf8'));
  await writeOut(a.out, data);
}

const commands = { genkey, sign, encrypt, decrypt, verify, 'verify-cert': verifyCert, 'check-key': checkKey, armor, dearmor };
(async () => {
  const [cmd, ...rest] = process.argv.slice(2);
  if (!commands[cmd]) { console.error(`usage: openpgpjs-peer.cjs ${Object.keys(commands).join('|')} ...`); process.exit(2); }
  try { await commands[cmd](parseArgs(rest)); }
  catch (e) { console.error(`openpgpjs-peer: ${e.message}`); process.exit(1); }
})();
