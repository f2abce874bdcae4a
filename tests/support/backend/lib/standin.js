// The stand-in of the hosted backend: a private PostgreSQL cluster with the project's migrations,
// served on 127.0.0.1 (port chosen by the system) as REST (/rest/v1), realtime
// (/realtime/v1/websocket) and edge functions (/functions/v1).
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import pg from 'pg';
import { Cluster } from './cluster.js';
import { ApiError } from './errors.js';
import { ChangeFeed } from './changes.js';
import { functionsHandler } from './functions.js';
import { signToken } from './jwt.js';
import { loadMigrations } from './migrations.js';
import { readAccessRule } from './realtime/delivery.js';
import { RealtimeServer } from './realtime/server.js';
import { restHandler } from './rest/handler.js';
import { SchemaCache } from './schema.js';

const bodyLimit = 16 * 1024 * 1024;
const keyLifetimeSeconds = 10 * 365 * 24 * 3600;

// The hosted service's request-serving login: it holds no rights of its own and takes on the
// caller's role for each request.
const authenticatorSetup = `
  do $$ begin
    if not exists (select from pg_roles where rolname = 'authenticator') then
      create role authenticator login noinherit;
    end if;
  end $$;
  grant anon, authenticated, service_role to authenticator;`;

function projectKey(role, secret) {
  const issuedAt = Math.floor(Date.now() / 1000);
  return signToken({ iss: 'vestibrook-standin', role, iat: issuedAt, exp: issuedAt + keyLifetimeSeconds }, secret);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > bodyLimit) reject(new ApiError(413, 'PGRST413', 'Request body is too large'));
      else chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function errorAnswer(error) {
  const apiError = error instanceof ApiError ? error : new ApiError(500, 'PGRST000', String(error?.message ?? error));
  if (!(error instanceof ApiError)) process.stderr.write(`stand-in: request failed: ${error?.stack ?? error}\n`);
  return { status: apiError.status, body: JSON.stringify(apiError.body),
    headers: { 'content-type': 'application/json; charset=utf-8', ...apiError.headers } };
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

export async function startStandin() {
  const cluster = await Cluster.start();
  const closers = [() => cluster.stop()];
  let stopping = false;
  const stop = async () => {
    stopping = true;
    for (const close of closers.reverse()) await close();
  };
  try {
    const admin = await cluster.connect();
    closers.push(() => admin.end());
    await loadMigrations(admin);
    const secret = randomBytes(32).toString('hex');
    await admin.query(`insert into vestibrook.signing_secret (secret) values ($1)
      on conflict (only_row) do update set secret = excluded.secret`, [secret]);
    await admin.query(authenticatorSetup);
    const schema = await SchemaCache.load(admin);
    const pool = new pg.Pool({ ...cluster.connection('authenticator'), max: 20 });
    closers.push(() => pool.end());
    // The server's stop ends the connections still idle in the pool; an idle connection that
    // fails before then is the stand-in's own trouble, said and dropped by the pool.
    pool.on('error', (error) => {
      if (!stopping) process.stderr.write(`stand-in: idle database connection failed: ${error.message}\n`);
    });

    const realtime = new RealtimeServer({ pool, schema, secret,
      accessRule: (table, role) => readAccessRule(admin, table, role) });
    closers.push(() => realtime.close());
    const published = [...schema.tables.values()].filter((table) => table.published).map((table) => table.name);
    const feed = await ChangeFeed.start(await cluster.connect(), published, () => realtime.followedTables(),
      (changes) => realtime.deliver(changes));
    closers.push(() => feed.stop());

    const keys = { anonKey: projectKey('anon', secret), serviceRoleKey: projectKey('service_role', secret) };
    let base;
    const rest = restHandler({ pool, schema, secret });
    const functions = functionsHandler({ secret,
      environment: () => ({ SUPABASE_URL: base, SUPABASE_ANON_KEY: keys.anonKey }) });
    const server = http.createServer(async (req, res) => {
      const url = new URL(req.url, base);
      let answer;
      try {
        const body = await readBody(req);
        const restPath = /^\/rest\/v1\/(.+)$/.exec(url.pathname);
        const functionPath = /^\/functions\/v1\/([^/]+)$/.exec(url.pathname);
        if (restPath) answer = await rest(req, url, decodeURIComponent(restPath[1]), body);
        else if (functionPath) answer = await functions(req, url, functionPath[1], body);
        else throw new ApiError(404, 'NOT_FOUND', `No route for ${url.pathname}`);
      } catch (error) {
        answer = errorAnswer(error);
      }
      res.writeHead(answer.status, answer.headers ?? {});
      res.end(req.method === 'HEAD' || answer.body === null ? undefined : answer.body);
    });
    // Idle connections stay open longer than clients keep them, so a client never sends a
    // request on a connection the server is closing.
    server.keepAliveTimeout = 65_000;
    server.headersTimeout = 66_000;
    server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url, base);
      if (url.pathname === '/realtime/v1/websocket') realtime.upgrade(req, socket, head, url);
      else socket.destroy();
    });
    base = `http://127.0.0.1:${await listen(server)}`;
    closers.push(() => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }));
    return { url: base, ...keys, jwtSecret: secret, stop, dropRealtime: () => realtime.dropConnections() };
  } catch (error) {
    await stop();
    throw error;
  }
}
