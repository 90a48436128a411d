// Mints JWTs with the npm package jose for the JWT authenticator's tests.
//
//   node jose_mint.mjs <out dir> <now seconds>
//
// Writes <out dir>/jwks.json (the public keys, one per accepted algorithm,
// plus a 1024-bit RSA key made by node crypto, which jose refuses) and
// <out dir>/tokens.json (name -> compact token). Claims follow <now>.
import { generateKeyPair, exportJWK, importJWK, SignJWT } from 'jose';
import { generateKeyPairSync, createSign, createSecretKey } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [outDir, nowText] = process.argv.slice(2);
const now = Number(nowText);
const claims = { iss: 'https://idp.test', aud: 'corvane', sub: 'alice', auth_time: now - 10,
                 scope: ['read', 'write'], nested: { a: 1 } };

const b64url = (buf) => Buffer.from(buf).toString('base64url');

const keys = [];
const tokens = {};
async function mint(name, alg, options = {}) {
  const { publicKey, privateKey } = await generateKeyPair(alg, { extractable: true, ...options });
  const jwk = await exportJWK(publicKey);
  jwk.kid = `kid-${name}`;
  jwk.use = 'sig';
  keys.push(jwk);
  tokens[name] = await new SignJWT(claims)
    .setProtectedHeader({ alg, kid: jwk.kid, typ: 'JWT' })
    .setIssuedAt(now).setExpirationTime(now + 3600).setNotBefore(now - 5)
    .sign(privateKey);
  return privateKey;
}

const rsa = await mint('RS256', 'RS256', { modulusLength: 2048 });
await mint('RS384', 'RS384', { modulusLength: 2048 });
await mint('RS512', 'RS512', { modulusLength: 3072 });
await mint('ES256', 'ES256');
await mint('ES384', 'ES384');
await mint('EdDSA', 'EdDSA');

// PS256 with the RS256 key, and HS256 with a secret, under the RS256 kid.
const rsaAsPss = await importJWK(await exportJWK(rsa), 'PS256');
tokens.PS256 = await new SignJWT(claims).setProtectedHeader({ alg: 'PS256', kid: 'kid-RS256' })
  .setExpirationTime(now + 3600).sign(rsaAsPss);
tokens.HS256 = await new SignJWT(claims).setProtectedHeader({ alg: 'HS256', kid: 'kid-RS256' })
  .setExpirationTime(now + 3600).sign(createSecretKey(Buffer.alloc(32, 7)));

// jose will not sign with a 1024-bit RSA key; node crypto will.
const small = generateKeyPairSync('rsa', { modulusLength: 1024 });
const smallJwk = small.publicKey.export({ format: 'jwk' });
smallJwk.kid = 'kid-RS1024';
keys.push(smallJwk);
const header = b64url(JSON.stringify({ alg: 'RS256', kid: 'kid-RS1024' }));
const payload = b64url(JSON.stringify({ ...claims, exp: now + 3600 }));
const signer = createSign('RSA-SHA256');
signer.update(`${header}.${payload}`);
tokens.RS1024 = `${header}.${payload}.${b64url(signer.sign(small.privateKey))}`;

writeFileSync(join(outDir, 'jwks.json'), JSON.stringify({ keys }));
writeFileSync(join(outDir, 'tokens.json'), JSON.stringify(tokens));
console.log('ok');
