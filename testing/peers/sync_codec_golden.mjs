// Makes the golden file of the memory sync codec's tests with independent
// implementations: a node sealed with a fixed seed, key and nonce, and the
// Argon2id sync keys of one passphrase for two memory ids.
//
//   node testing/peers/sync_codec_golden.mjs > libs/ai/memory-sync-codec/tests/fixtures/golden.json
import { ed25519 } from '@noble/curves/ed25519';
import { gcm } from '@noble/ciphers/aes';
import { argon2id } from '@noble/hashes/argon2';
import { blake3 } from '@noble/hashes/blake3';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils';

const seed = hexToBytes('c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7');
const key = hexToBytes('000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f');
const nonce = hexToBytes('a0a1a2a3a4a5a6a7a8a9aaab');
const node = '{"id":"n1","payload":{"kind":"message","text":"caf\u00e9 ☕"}}';

const nodeBytes = utf8ToBytes(node);
const publicKey = ed25519.getPublicKey(seed);
const signature = ed25519.sign(nodeBytes, seed);
const sealed = concatBytes(nonce, gcm(key, nonce).encrypt(concatBytes(publicKey, signature, nodeBytes)));

const passphrase = 'correct horse battery';
const derived = ['mem-alpha', 'mem-beta'].map((memoryId) => {
  const salt = blake3(utf8ToBytes(memoryId)).slice(0, 16);
  const derivedKey = argon2id(utf8ToBytes(passphrase), salt, { t: 2, m: 19456, p: 1, dkLen: 32 });
  return { memory_id: memoryId, key: bytesToHex(derivedKey) };
});

process.stdout.write(JSON.stringify({
  seed: bytesToHex(seed),
  public_key: bytesToHex(publicKey),
  key: bytesToHex(key),
  nonce: bytesToHex(nonce),
  node,
  sealed: bytesToHex(sealed),
  passphrase,
  derived,
}, null, 2) + '\n');
