// The command-line stand-in that tests in other languages start: one line of JSON when ready,
// and a clean stop when its standard input closes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('../../support/backend/standin.js', import.meta.url));

test('prints where it listens, serves, and stops when its input closes', async () => {
  const child = spawn(process.execPath, [script, '--until-stdin-closes'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const [line] = await Promise.race([
    createInterface({ input: child.stdout })[Symbol.asyncIterator]().next().then(({ value }) => [value]),
    exited.then((code) => assert.fail(`stand-in exited with ${code} before it was ready`)),
  ]);
  const ready = JSON.parse(line);
  assert.match(ready.url, /^http:\/\/127\.0\.0\.1:\d+$/);
  for (const key of ['anonKey', 'serviceRoleKey', 'jwtSecret']) assert.equal(typeof ready[key], 'string', key);

  const answer = await fetch(`${ready.url}/rest/v1/user_settings`, { headers: { apikey: ready.serviceRoleKey } });
  assert.equal(answer.status, 200);
  assert.deepEqual(await answer.json(), []);

  child.stdin.end();
  assert.equal(await exited, 0);
  await assert.rejects(fetch(`${ready.url}/rest/v1/user_settings`, { headers: { apikey: ready.serviceRoleKey } }));
});
