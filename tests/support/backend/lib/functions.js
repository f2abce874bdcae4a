// /functions/v1/<name>: the edge functions of supabase/functions, run in this process with the
// same Request/Response interface the hosted runtime gives them.
import { access } from 'node:fs/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';
import { ApiError } from './errors.js';
import { TokenError, verifyToken } from './jwt.js';

export const functionsFolder = fileURLToPath(new URL('../../../../supabase/functions', import.meta.url));

async function loadHandler(name) {
  if (!/^[a-z0-9][a-z0-9-]*$/.test(name)) return null;
  const file = path.join(functionsFolder, name, 'handler.js');
  try {
    await access(file);
  } catch {
    return null;
  }
  return (await import(pathToFileURL(file).href)).default;
}

export function functionsHandler({ secret, environment }) {
  return async (req, url, name, body) => {
    const handler = await loadHandler(name);
    if (!handler) throw new ApiError(404, 'NOT_FOUND', 'Requested function was not found');
    // The hosted gateway lets only a valid token through to a function.
    const bearer = /^Bearer\s+(\S+)$/i.exec(req.headers.authorization ?? '')?.[1];
    if (!bearer) throw new ApiError(401, 'UNAUTHORIZED_NO_AUTH_HEADER', 'Missing authorization header');
    try {
      verifyToken(bearer, secret);
    } catch (error) {
      if (error instanceof TokenError) throw new ApiError(401, 'UNAUTHORIZED_INVALID_JWT_FORMAT', 'Invalid JWT');
      throw error;
    }
    const headers = new Headers();
    for (const [key, value] of Object.entries(req.headers)) headers.set(key, Array.isArray(value) ? value.join(', ') : value);
    const hasBody = req.method !== 'GET' && req.method !== 'HEAD';
    const response = await handler(new Request(url, { method: req.method, headers, body: hasBody ? body : undefined }),
      environment());
    return { status: response.status, body: await response.text(),
      headers: Object.fromEntries(response.headers.entries()) };
  };
}
