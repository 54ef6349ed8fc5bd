// What the platform's vote scripts share: bytes and big numbers, the vote
// message and its digest, the key fingerprint, the two signature schemes
// (raw RSA over the digest, and RSA-PSS with SHA-384 as RFC 9474 blinds it),
// the ballots kept in this browser and their cast.
//
// A ballot is kept in localStorage under "molvan-ballot:<member key>:<issue>"
// as {issue_id, option_id, nonce, signature (base64), scheme, state, due,
// cast_at}: state "pending" (signed, to be cast from `due` on, by whichever
// page of the platform is open then), "cast" (counted) or "rejected" (the
// server can never count it). The member key is the page's opaque name for
// the signed-in member (<meta name="molvan-ballot-key">), so ballots of one
// member never show to another who uses the same browser.

// The server's error codes ("error": {"code"}) that the scripts decide on;
// a message's text is for people and may change.
export const ErrorCode = Object.freeze({
  inactiveAccount: 4031,
  alreadyVoted: 4092,
  alreadyBlindSigned: 4093,
});

// The code of a failed JSON answer's body, 0 when it has none.
export const errorCode = (data) => (data && data.error && Number(data.error.code)) || 0;

// ---- bytes and numbers ------------------------------------------------------

export const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

export const fromHex = (hex) => Uint8Array.from(hex.match(/../g) || [], (h) => parseInt(h, 16));

export const toBase64 = (bytes) => {
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
};

export const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

const toBase64Url = (bytes) => toBase64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

export const stripZeros = (bytes) => {
  let i = 0;
  while (i < bytes.length && bytes[i] === 0) i++;
  return bytes.subarray(i);
};

export const bytesToBig = (bytes) => (bytes.length ? BigInt("0x" + toHex(bytes)) : 0n);

// Unsigned big-endian bytes: without leading zeros (0 is the empty string),
// or left-padded to `length`.
export const bigToBytes = (x, length = 0) => {
  let hex = x === 0n ? "" : x.toString(16);
  if (hex.length % 2) hex = "0" + hex;
  if (length) hex = hex.padStart(2 * length, "0");
  return fromHex(hex);
};

export const modPow = (base, exp, mod) => {
  let result = 1n;
  base %= mod;
  for (; exp > 0n; exp >>= 1n) {
    if (exp & 1n) result = (result * base) % mod;
    base = (base * base) % mod;
  }
  return result;
};

export const gcd = (a, b) => {
  while (b) [a, b] = [b, a % b];
  return a;
};

export const modInverse = (a, mod) => {
  let [r0, r1, t0, t1] = [mod, a % mod, 0n, 1n];
  while (r1) {
    const q = r0 / r1;
    [r0, r1] = [r1, r0 - q * r1];
    [t0, t1] = [t1, t0 - q * t1];
  }
  if (r0 !== 1n) throw new Error("not invertible");
  return t0 < 0n ? t0 + mod : t0;
};

export const randomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

// Uniform in [0, limit) by rejection: draw as many bits as limit has.
export const randomBelow = (limit) => {
  const bits = limit.toString(2).length;
  const mask = (1n << BigInt(bits)) - 1n;
  for (;;) {
    const x = bytesToBig(randomBytes(Math.ceil(bits / 8))) & mask;
    if (x < limit) return x;
  }
};

const digest = async (algorithm, bytes) => new Uint8Array(await crypto.subtle.digest(algorithm, bytes));

const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

// ---- the vote message ----------------------------------------------------------

// Issue id and option id as 64-bit big-endian (two's complement), then the
// nonce: the message the server verifies.
export const voteMessage = (issueId, optionId, nonce) => {
  const message = new Uint8Array(16 + nonce.length);
  const view = new DataView(message.buffer);
  view.setBigUint64(0, BigInt.asUintN(64, BigInt(issueId)));
  view.setBigUint64(8, BigInt.asUintN(64, BigInt(optionId)));
  message.set(nonce, 16);
  return message;
};

export const voteDigest = (issueId, optionId, nonce) => digest("SHA-256", voteMessage(issueId, optionId, nonce));

// ---- the key and its fingerprint: SHA-256 of its DER SubjectPublicKeyInfo -------

export const SCHEME_RAW = "raw";
export const SCHEME_PSS = "rsabssa-sha384-pss-deterministic";

// {n: lowercase hex, e: integer, scheme} as the page or the server gives it.
export const parseKey = ({ n, e, scheme }) => {
  scheme = scheme || SCHEME_RAW;
  if (typeof n !== "string" || !/^[0-9a-f]+$/i.test(n) || !Number.isSafeInteger(e) || e < 3 ||
      (scheme !== SCHEME_RAW && scheme !== SCHEME_PSS)) {
    throw new Error("unusable public key");
  }
  const modulus = BigInt("0x" + n);
  return { n: modulus, e: BigInt(e), nHex: n.toLowerCase(), scheme, bits: modulus.toString(2).length };
};

const derLength = (n) => {
  if (n < 0x80) return [n];
  const digits = [];
  for (; n > 0; n >>= 8) digits.unshift(n & 0xff);
  return [0x80 | digits.length, ...digits];
};
const der = (tag, body) => [tag, ...derLength(body.length), ...body];
const derUnsigned = (bytes) => {
  const b = Array.from(stripZeros(bytes));
  return der(0x02, b.length === 0 || b[0] & 0x80 ? [0, ...b] : b);
};
const rsaEncryption = [0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00];

export const keyFingerprint = async (key) => {
  const rsaKey = der(0x30, [...derUnsigned(fromHex(key.nHex)), ...derUnsigned(bigToBytes(key.e))]);
  const spki = der(0x30, [...rsaEncryption, ...der(0x03, [0, ...rsaKey])]);
  return toHex(await digest("SHA-256", Uint8Array.from(spki)));
};

// ---- EMSA-PSS with SHA-384, MGF1-SHA-384 and a 48-byte salt -------------------------

const PSS_HASH = "SHA-384";
const PSS_HASH_LENGTH = 48;
export const PSS_SALT_LENGTH = 48;

const mgf1 = async (seed, length) => {
  const parts = [];
  for (let counter = 0, have = 0; have < length; counter++, have += PSS_HASH_LENGTH) {
    const c = new Uint8Array(4);
    new DataView(c.buffer).setUint32(0, counter);
    parts.push(await digest(PSS_HASH, concat(seed, c)));
  }
  return concat(...parts).subarray(0, length);
};

// The encoded message of `emBits` bits (the modulus' bits less one).
export const emsaPssEncode = async (message, emBits, salt) => {
  const emLength = Math.ceil(emBits / 8);
  if (salt.length !== PSS_SALT_LENGTH || emLength < PSS_HASH_LENGTH + PSS_SALT_LENGTH + 2) {
    throw new Error("encoding error");
  }
  const h = await digest(PSS_HASH, concat(new Uint8Array(8), await digest(PSS_HASH, message), salt));
  const db = new Uint8Array(emLength - PSS_HASH_LENGTH - 1);
  db[db.length - PSS_SALT_LENGTH - 1] = 0x01;
  db.set(salt, db.length - PSS_SALT_LENGTH);
  const mask = await mgf1(h, db.length);
  for (let i = 0; i < db.length; i++) db[i] ^= mask[i];
  db[0] &= 0xff >> (8 * emLength - emBits);
  return concat(db, h, Uint8Array.of(0xbc));
};

const verifyPss = async (key, message, signature) => {
  const length = Math.ceil(key.bits / 8);
  if (bytesToBig(signature) >= key.n) return false;
  const publicKey = await crypto.subtle.importKey(
    "jwk", { kty: "RSA", n: toBase64Url(bigToBytes(key.n)), e: toBase64Url(bigToBytes(key.e)), ext: true },
    { name: "RSA-PSS", hash: PSS_HASH }, false, ["verify"]);
  return crypto.subtle.verify({ name: "RSA-PSS", saltLength: PSS_SALT_LENGTH }, publicKey,
                              bigToBytes(bytesToBig(signature), length), message);
};

// ---- blind signatures ------------------------------------------------------------

// A random r with 1 < r < n, coprime to n.
const blindingFactor = (key) => {
  for (;;) {
    const r = randomBelow(key.n);
    if (r > 1n && gcd(r, key.n) === 1n) return r;
  }
};

// What the server signs for `message`: the blinded value, and `finish` that
// turns the server's blind signature into the message's signature (bytes).
// `salt` and `r` are for tests with fixed values.
export const blindMessage = async (key, message, { salt, r } = {}) => {
  let m;
  if (key.scheme === SCHEME_PSS) {
    m = bytesToBig(await emsaPssEncode(message, key.bits - 1, salt || randomBytes(PSS_SALT_LENGTH)));
    if (gcd(m, key.n) !== 1n) throw new Error("encoded message not invertible");
  } else {
    m = bytesToBig(await digest("SHA-256", message));
    if (m >= key.n) throw new Error("digest not below modulus");
  }
  r = r || blindingFactor(key);
  const blinded = (m * modPow(r, key.e, key.n)) % key.n;
  return {
    blinded: bigToBytes(blinded, key.scheme === SCHEME_PSS ? Math.ceil(key.bits / 8) : 0),
    finish: (blindSignature) => {
      const s = (bytesToBig(blindSignature) * modInverse(r, key.n)) % key.n;
      return bigToBytes(s, key.scheme === SCHEME_PSS ? Math.ceil(key.bits / 8) : 0);
    },
  };
};

export const blindBallot = (key, issueId, optionId, nonce) => blindMessage(key, voteMessage(issueId, optionId, nonce));

// Whether `signature` is the key's on `message`, in the key's scheme.
export const verifyMessage = async (key, message, signature) => {
  if (key.scheme === SCHEME_PSS) return verifyPss(key, message, signature);
  const s = bytesToBig(signature);
  return s < key.n && modPow(s, key.e, key.n) === bytesToBig(await digest("SHA-256", message));
};

export const verifyBallot = (key, issueId, optionId, nonce, signature) =>
  verifyMessage(key, voteMessage(issueId, optionId, nonce), signature);

// ---- the ballots kept in this browser ------------------------------------------------

const PREFIX = "molvan-ballot:";

// The signed-in member's opaque key; "" on a visitor's page, null on a page
// that does not say.
export const memberKey = () => {
  const meta = document.querySelector('meta[name="molvan-ballot-key"]');
  return meta ? meta.content : null;
};

export const storageKey = (member, issueId) => `${PREFIX}${member}:${issueId}`;

const valid = (b) => b && Number.isSafeInteger(b.issue_id) && Number.isSafeInteger(b.option_id) &&
  typeof b.nonce === "string" && typeof b.signature === "string" &&
  ["pending", "cast", "rejected"].includes(b.state);

export const loadBallot = (key) => {
  try {
    const b = JSON.parse(localStorage.getItem(key));
    if (valid(b)) return b;
  } catch (_) {
    // storage switched off or an unreadable entry: no ballot
  }
  return null;
};

// Storage may be switched off or full: the vote then goes on unkept.
export const saveBallot = (key, ballot) => {
  try {
    localStorage.setItem(key, JSON.stringify(ballot));
  } catch (_) {
    // nothing to keep it in
  }
};

// Every kept ballot as [storage key, ballot].
export const keptBallots = () => {
  const out = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (!key.startsWith(PREFIX)) continue;
      const b = loadBallot(key);
      if (b) out.push([key, b]);
    }
  } catch (_) {
    // no storage
  }
  return out;
};

// At sign-out: the cast ballots go, whoever's they are; pending ones stay
// until they are cast.
export const dropSettledBallots = () => {
  for (const [key, b] of keptBallots()) {
    if (b.state !== "pending") {
      try {
        localStorage.removeItem(key);
      } catch (_) {
        // nothing kept
      }
    }
  }
};

// ---- the cast -------------------------------------------------------------------------

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// 1 s, 2 s, 4 s … up to a minute, each with up to a fifth more at random.
const backoff = (attempt) => {
  const base = Math.min(60_000, 1000 * 2 ** attempt);
  return base + Number(randomBelow(BigInt(Math.floor(base / 5) + 1)));
};

// One page casts a ballot at a time, across this browser's tabs.
const exclusive = (name, fn) =>
  navigator.locks ? navigator.locks.request(name, { ifAvailable: true }, (lock) => (lock ? fn() : null)) : fn();

// Casts the pending ballot under `key` without any cookie, and keeps trying
// (network errors, 429, 5xx) while the page is open; a later page tries again.
// Resolves to the settled ballot with `counted_now` (true: this cast counted
// it), or null when another tab is casting it or nothing is pending.
export const deliver = (key, { onRetry } = {}) =>
  exclusive(key, async () => {
    for (let attempt = 0; ; attempt++) {
      const ballot = loadBallot(key);
      if (!ballot || ballot.state !== "pending") return null;
      let res = null;
      let data = null;
      try {
        res = await fetch("/votes", {
          method: "POST",
          credentials: "omit",
          keepalive: true,
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ issue_id: ballot.issue_id, option_id: ballot.option_id,
                                 nonce: ballot.nonce, signature: ballot.signature }),
        });
        data = await res.json().catch(() => null);
      } catch (_) {
        // the network: try again
      }
      let settled = null;
      if (res && res.ok) {
        settled = { ...ballot, state: "cast", cast_at: Date.now(), counted_now: true };
      } else if (res && res.status === 409 && errorCode(data) === ErrorCode.alreadyVoted) {
        // This very signature was stored before; the answer had been lost.
        settled = { ...ballot, state: "cast", cast_at: ballot.cast_at || Date.now(), counted_now: false };
      } else if (res && [400, 404, 409, 422].includes(res.status)) {
        // Gone, unverifiable, or outside the voting period: it can never count.
        settled = { ...ballot, state: "rejected", reason: res.status === 409 ? "period" : String(res.status) };
      }
      if (settled) {
        const { counted_now: countedNow, ...kept } = settled;
        saveBallot(key, kept);
        return settled;
      }
      if (onRetry) onRetry(attempt);
      await sleep(backoff(attempt));
    }
  });
