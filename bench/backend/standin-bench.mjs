// Measures the backend stand-in: 1,000 session-row upserts (one request each, as the immediate
// sync sends them, and one request for all, as the periodic sync does) and the latency from a
// row change to its arrival at 1, 10 and 50 realtime subscribers. Run by hand (ROWS changes the
// number of rows):
//   node bench/backend/standin-bench.mjs
import { performance } from 'node:perf_hooks';
import {
  accountToken, client, pairDevice, startStandin, subscribed,
} from '../../tests/support/backend/testing.js';

const rowCount = Number(process.env.ROWS ?? 1000);
const changesPerRun = 100;
const subscriberCounts = [1, 10, 50];

const sessionRow = (index, state) => ({
  user_id: 'bench-account', session_id: `bench-${index}`, agent_type: 'Claude', project_name: 'bench',
  project_path: '/work/bench', state, branch_name: 'main', is_worktree: false, worktree_name: null, originator: null,
  last_user_message: 'Refactor the parser and keep the tests green', last_assistant_message: 'Done. '.repeat(100),
  last_modified: new Date().toISOString(), input_tokens: index, output_tokens: index, cache_read_tokens: 0,
  cache_creation_tokens: 0, model_name: 'model', context_window_size: 200000, thinking_effort: null,
  permission_tool: null, permission_description: null, is_peers_message: false, last_user_message_time: null,
  last_entry_is_user: false, last_tool_use: 'Edit', subagent_count: 0, running_subagent_count: 0, replaced_by: null,
  device_id: 'bench-desk', updated_at: new Date().toISOString(),
});

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const mean = sorted.reduce((sum, value) => sum + value, 0) / sorted.length;
  return `mean ${mean.toFixed(2)} ms, p50 ${percentile(sorted, 50).toFixed(2)} ms, `
    + `p95 ${percentile(sorted, 95).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms`;
}

// Requests are sent as a client of the HTTP interface sends them, bodies encoded beforehand, so
// the figures are the stand-in's and not a client library's.
function request(standin, token, method, path, body, prefer) {
  return fetch(`${standin.url}/rest/v1/${path}`, { method, body, headers: { apikey: standin.anonKey,
    authorization: `Bearer ${token}`, 'content-type': 'application/json', prefer } });
}

async function expectOk(response) {
  if (!response.ok) throw new Error(`${response.status}: ${await response.text()}`);
  await response.arrayBuffer();
}

async function upserts(standin, token) {
  const upsert = (body) => request(standin, token, 'POST', 'sessions?on_conflict=session_id', body,
    'resolution=merge-duplicates,return=minimal');
  const bodies = Array.from({ length: rowCount }, (_, index) => JSON.stringify(sessionRow(index, 'active')));
  const latencies = [];
  const started = performance.now();
  for (const body of bodies) {
    const before = performance.now();
    await expectOk(await upsert(body));
    latencies.push(performance.now() - before);
  }
  const sequential = performance.now() - started;
  console.log(`${rowCount} upserts, one request each: ${sequential.toFixed(0)} ms in all `
    + `(${(rowCount / (sequential / 1000)).toFixed(0)}/s); per request ${summary(latencies)}`);
  const batch = JSON.stringify(Array.from({ length: rowCount }, (_, index) => sessionRow(index, 'idle')));
  const before = performance.now();
  await expectOk(await upsert(batch));
  console.log(`${rowCount} upserts in one request (${(batch.length / 1e6).toFixed(1)} MB): `
    + `${(performance.now() - before).toFixed(0)} ms`);
}

async function fanOut(standin, token, subscriberCount) {
  const subscribers = Array.from({ length: subscriberCount }, () => client(standin, accountToken(standin, 'bench-account')));
  const arrivals = new Map();
  await Promise.all(subscribers.map((subscriber) => subscribed(subscriber.channel(`bench:${Math.random()}`).on('postgres_changes',
    { event: 'UPDATE', schema: 'public', table: 'sessions', filter: 'session_id=eq.bench-0' },
    (change) => arrivals.get(change.new.input_tokens)?.(performance.now())))));
  const latencies = [];
  for (let change = 1; change <= changesPerRun; change += 1) {
    let pending = subscriberCount;
    const sent = performance.now();
    const allArrived = new Promise((resolve) => {
      arrivals.set(change, (at) => {
        latencies.push(at - sent);
        pending -= 1;
        if (pending === 0) resolve();
      });
    });
    await expectOk(await request(standin, token, 'PATCH', 'sessions?session_id=eq.bench-0',
      JSON.stringify({ input_tokens: change }), 'return=minimal'));
    await Promise.race([allArrived, new Promise((_, reject) => setTimeout(() => reject(new Error('change lost')), 10_000))]);
  }
  console.log(`fan-out to ${subscriberCount} subscriber(s), ${changesPerRun} changes, from sending the update to `
    + `each arrival: ${summary(latencies)}`);
  await Promise.all(subscribers.map((subscriber) => subscriber.removeAllChannels()));
}

const standin = await startStandin();
try {
  const token = await pairDevice(standin, 'bench-account', 'bench-desk');
  await upserts(standin, token);
  for (const count of subscriberCounts) await fanOut(standin, token, count);
} finally {
  await standin.stop();
}
