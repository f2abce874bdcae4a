// A throw-away PostgreSQL cluster in a temporary folder, reachable only through a private
// Unix socket. initdb refuses to run as root, so under root the server runs as "postgres".
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm, chown } from 'node:fs/promises';
import { promisify } from 'node:util';
import os from 'node:os';
import path from 'node:path';
import pg from 'pg';

const run = promisify(execFile);
const pgBin = process.env.VESTIBROOK_PG_BIN ?? '/usr/lib/postgresql/15/bin';
const superuser = 'postgres';
const readyTimeoutMs = 30_000;

async function serverIdentity() {
  if (process.getuid() !== 0) return {};
  const { stdout: uid } = await run('id', ['-u', 'postgres']);
  const { stdout: gid } = await run('id', ['-g', 'postgres']);
  return { uid: Number(uid), gid: Number(gid) };
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

export class Cluster {
  #folder;
  #server;
  #guard;

  constructor(folder, server, guard) {
    this.#folder = folder;
    this.#server = server;
    this.#guard = guard;
  }

  static async start() {
    const identity = await serverIdentity();
    const folder = await mkdtemp(path.join(os.tmpdir(), 'vestibrook-pg-'));
    try {
      if (identity.uid !== undefined) await chown(folder, identity.uid, identity.gid);
      const data = path.join(folder, 'data');
      await run(path.join(pgBin, 'initdb'), ['-D', data, '-U', superuser, '-A', 'trust', '-E', 'UTF8', '--no-sync'],
        { ...identity, cwd: folder });
      const server = spawn(path.join(pgBin, 'postgres'), [
        '-D', data, '-k', folder, '-c', "listen_addresses=", '-c', 'unix_socket_permissions=0700',
        '-c', 'fsync=off', '-c', 'synchronous_commit=off', '-c', 'full_page_writes=off',
        '-c', 'wal_level=logical', '-c', 'timezone=UTC', '-c', 'shared_buffers=32MB',
        '-c', 'max_connections=60', '-c', 'log_min_messages=fatal',
      ], { ...identity, cwd: folder, stdio: ['ignore', 'ignore', 'pipe'] });
      const serverLog = [];
      server.stderr.on('data', (chunk) => serverLog.push(chunk));
      // Once its input closes, because stop() closed it or because this process died, the guard
      // stops the server and removes the folder: one way down for both.
      const guard = spawn('sh', ['-c', 'cat >/dev/null; kill -INT "$1" 2>/dev/null; '
        + 'while kill -0 "$1" 2>/dev/null; do sleep 0.05; done; rm -rf "$2"', 'guard', String(server.pid), folder],
      { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
      guard.unref();
      const cluster = new Cluster(folder, server, guard);
      try {
        await cluster.#waitUntilReady(() => Buffer.concat(serverLog).toString());
      } catch (error) {
        await cluster.stop();
        throw error;
      }
      return cluster;
    } catch (error) {
      await rm(folder, { recursive: true, force: true });
      throw error;
    }
  }

  connection(user = superuser, database = 'postgres') {
    return { host: this.#folder, user, database };
  }

  async connect(user = superuser, database = 'postgres') {
    const client = new pg.Client(this.connection(user, database));
    await client.connect();
    return client;
  }

  async stop() {
    this.#guard.ref();
    const done = Promise.all([exited(this.#guard), exited(this.#server)]);
    this.#guard.stdin.end();
    await done;
  }

  async #waitUntilReady(serverLog) {
    const deadline = Date.now() + readyTimeoutMs;
    for (;;) {
      if (this.#server.exitCode !== null) throw new Error(`postgres exited at start:\n${serverLog()}`);
      try {
        const client = await this.connect();
        await client.end();
        return;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`postgres did not start: ${error.message}\n${serverLog()}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
  }
}
