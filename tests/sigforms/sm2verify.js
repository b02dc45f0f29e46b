// Checks an SM2-with-SM3 signature with sm-crypto, an SM2 written
// independently of OpenSSL and of the plug-in:
//   node sm2verify.js PUBLIC-KEY-HEX MESSAGE-FILE SIGNATURE-FILE der|rs64
// PUBLIC-KEY-HEX is the uncompressed point 04||x||y. The digest is SM3 of Z
// and the message, Z from the identifier 1234567812345678. Prints "valid"
// or "invalid" and exits 0 or 1; 2 for a usage or read error.
'use strict';
const fs = require('fs');

function main(argv) {
  if (argv.length !== 4 || (argv[3] !== 'der' && argv[3] !== 'rs64')) {
    process.stderr.write('usage: node sm2verify.js PUBLIC-KEY-HEX MESSAGE-FILE SIGNATURE-FILE der|rs64\n');
    return 2;
  }
  const { sm2 } = require('sm-crypto');
  const [publicKey, messageFile, signatureFile, form] = argv;
  const message = fs.readFileSync(messageFile);
  const signature = fs.readFileSync(signatureFile).toString('hex');
  const ok = sm2.doVerifySignature(Array.from(message), signature, publicKey, {
    der: form === 'der',
    hash: true,
    userId: '1234567812345678',
  });
  process.stdout.write(ok ? 'valid\n' : 'invalid\n');
  return ok ? 0 : 1;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`sm2verify: ${e.message}\n`);
  process.exitCode = 2;
}
