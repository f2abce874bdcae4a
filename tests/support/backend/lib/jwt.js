// HS256 tokens, as the hosted service signs and checks them.
import { createHmac, timingSafeEqual } from 'node:crypto';

const base64url = (buffer) => Buffer.from(buffer).toString('base64url');
const signature = (input, secret) => createHmac('sha256', secret).update(input).digest();

export function signToken(claims, secret) {
  const input = `${base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${base64url(JSON.stringify(claims))}`;
  return `${input}.${base64url(signature(input, secret))}`;
}

export class TokenError extends Error {}

// Answers the claims of a valid token; throws TokenError for anything else.
export function verifyToken(token, secret, now = Date.now() / 1000) {
  const parts = typeof token === 'string' ? token.split('.') : [];
  if (parts.length !== 3) throw new TokenError('JWT is malformed');
  let header;
  let claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url'));
  } catch {
    throw new TokenError('JWT is malformed');
  }
  if (header?.alg !== 'HS256' || claims === null || typeof claims !== 'object' || Array.isArray(claims)) {
    throw new TokenError('JWT is malformed');
  }
  const expected = signature(`${parts[0]}.${parts[1]}`, secret);
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
    throw new TokenError('JWT signature is invalid');
  }
  if (typeof claims.exp === 'number' && now >= claims.exp) throw new TokenError('JWT expired');
  return claims;
}
