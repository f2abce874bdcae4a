#!/usr/bin/env node
// Starts the backend stand-in for tests written in other languages.
//
//   node tests/support/backend/standin.js [--until-stdin-closes]
//
// With --until-stdin-closes, a line "drop-realtime" on standard input cuts every realtime
// connection, so clients can be tested reconnecting.
//
// When ready it prints one line of JSON to standard output:
//   {"url":"http://127.0.0.1:<port>","anonKey":"...","serviceRoleKey":"...","jwtSecret":"..."}
// and serves until SIGINT, SIGTERM or (with --until-stdin-closes) the end of standard input;
// then it stops its database and removes its temporary folder. Diagnostics go to standard error.
import { startStandin } from './lib/standin.js';

const untilStdinCloses = process.argv.includes('--until-stdin-closes');

let standin;
try {
  standin = await startStandin();
} catch (error) {
  process.stderr.write(`stand-in: could not start: ${error.stack ?? error}\n`);
  process.exit(1);
}

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await standin.stop();
  process.exit(0);
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, stop);
if (untilStdinCloses) {
  process.stdin.on('end', stop);
  let pending = '';
  process.stdin.on('data', (chunk) => {
    const lines = (pending + chunk.toString('utf8')).split('\n');
    pending = lines.pop();
    for (const line of lines) {
      if (line.trim() === 'drop-realtime') standin.dropRealtime();
    }
  });
}

const { url, anonKey, serviceRoleKey, jwtSecret } = standin;
process.stdout.write(`${JSON.stringify({ url, anonKey, serviceRoleKey, jwtSecret })}\n`);
