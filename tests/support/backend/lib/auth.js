// Who a request speaks for: the bearer token when there is one, else the project key.
import { ApiError } from './errors.js';
import { TokenError, verifyToken } from './jwt.js';

const roles = new Set(['anon', 'authenticated', 'service_role']);

function claimsOf(token, secret) {
  try {
    return verifyToken(token, secret);
  } catch (error) {
    if (!(error instanceof TokenError)) throw error;
    const code = error.message === 'JWT expired' ? 'PGRST303' : 'PGRST301';
    throw new ApiError(401, code, error.message);
  }
}

export function identityOf({ apikey, authorization }, secret) {
  if (!apikey) throw new ApiError(401, 'PGRST301', 'No API key found in request');
  let keyClaims;
  try {
    keyClaims = verifyToken(apikey, secret);
  } catch (error) {
    if (error instanceof TokenError) throw new ApiError(401, 'PGRST301', 'Invalid API key');
    throw error;
  }
  const bearer = /^Bearer\s+(\S+)$/i.exec(authorization ?? '')?.[1];
  const claims = bearer ? claimsOf(bearer, secret) : keyClaims;
  const role = claims.role ?? 'anon';
  if (!roles.has(role)) throw new ApiError(401, 'PGRST301', `role "${role}" is not allowed`);
  return { role, claims };
}

// Headers as the database sees them (request.headers): lower-case names, first value.
export function headerObject(headers) {
  const result = {};
  for (const [name, value] of Object.entries(headers)) {
    result[name.toLowerCase()] = Array.isArray(value) ? value[0] : value;
  }
  return result;
}
