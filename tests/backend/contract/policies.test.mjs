// Access rules, table by table: a desktop's token reaches its own rows and none of another
// account's or another desktop's; the phone reaches its whole account; the public key nothing.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { accountToken, client, pairDevice, startStandin } from '../../support/backend/testing.js';

const now = () => new Date().toISOString();

// Every table a desktop writes, with a valid row for (account, device, key) and a change to
// apply. writes: 'all' (insert, update, delete), 'append' (insert only) or 'none' (read only).
const deviceTables = [
  { table: 'sessions', key: 'session_id', change: { state: 'idle' }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, session_id: k, agent_type: 'Claude', state: 'active', updated_at: now() }) },
  { table: 'session_live_status', key: 'session_id', change: { state: 'idle' }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, session_id: k, state: 'tool_use', updated_at: now() }) },
  { table: 'conversation_turns', key: 'session_id', change: { is_active: true }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, session_id: k, turn_number: 0, user_message: 'hi', tools: [],
      sub_agents: '[]', ctx_tokens: 1, out_tokens: 1, is_active: false }) },
  { table: 'conversation_events', key: 'session_id', writes: 'append',
    row: (u, d, k) => ({ user_id: u, device_id: d, session_id: k, turn_number: 0, event_seq: 0, kind: 'turn_aborted', payload: {} }) },
  { table: 'permissions', key: 'session_id', change: { status: 'consumed' }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, session_id: k, tool_name: 'Bash', status: 'pending' }) },
  { table: 'agent_status', key: 'session_id', change: { status: 'IDLE' }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, agent_name: 'claude', session_id: k, status: 'RUNNING' }) },
  { table: 'agent_usage', key: 'agent', change: { weekly_pct: 40 }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, agent: k, model_tiers: '[]' }) },
  { table: 'sub_agents', key: 'parent_session_id', change: { state: 'completed' }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, parent_session_id: k, agent_type: 'Codex', description: 'x', state: 'running' }) },
  { table: 'device_projects', key: 'project_path', change: { project_name: 'renamed' }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, project_path: k, project_name: 'p', source: 'session' }) },
  { table: 'agent_custom_items', key: 'items', change: { item_count: 3 }, writes: 'all',
    row: (u, d, k) => ({ user_id: u, device_id: d, items: [k] }) },
  { table: 'remote_response_chunks', key: 'command_id', writes: 'append',
    row: (u, d, k) => ({ user_id: u, device_id: d, command_id: k, chunk_index: 0, event_type: 'text', content: { text: 'hi' } }) },
  { table: 'push_requests', key: 'function_name', writes: 'none',
    row: (u, d, k) => ({ user_id: u, device_id: d, function_name: 'push-notification', body: { k } }) },
];

const accountTables = [
  { table: 'project_preferences', key: 'project_name', change: { is_pinned: true },
    row: (u, k) => ({ user_id: u, project_name: k, is_muted: false }) },
  { table: 'user_settings', key: 'user_id', change: { sync_turns: 7 },
    row: (u) => ({ user_id: u, character_style: 'cat', sync_turns: 5 }) },
];

const standin = await startStandin();
after(() => standin.stop());
const service = client(standin, standin.serviceRoleKey);
const desktop = client(standin, await pairDevice(standin, 'account-a', 'desk-1'));
await pairDevice(standin, 'account-a', 'desk-2');
await pairDevice(standin, 'account-b', 'desk-3');
const phone = client(standin, accountToken(standin, 'account-a'));
const anon = client(standin);
// Chunks hang off commands: one per key the table cases use.
await service.from('remote_commands').insert(['own', 'other-account', 'other-device', 'forged-account', 'forged-device']
  .map((k) => ({ id: `remote_response_chunks-${k}`, user_id: 'account-a', session_id: 's' })));

// Rows are told apart by what the key column holds; items and bodies are JSON, so compare text.
const keysOf = (rows, key) => rows.map((row) => JSON.stringify(row[key])).sort();
const keyValue = (entry, row) => row[entry.key];

describe('tables a desktop writes', () => {
  for (const entry of deviceTables) {
    test(entry.table, async () => {
      const rowFor = (u, d, k) => entry.row(u, d, `${entry.table}-${k}`);
      const own = rowFor('account-a', 'desk-1', 'own');
      const otherAccount = rowFor('account-b', 'desk-3', 'other-account');
      const otherDevice = rowFor('account-a', 'desk-2', 'other-device');
      const all = [own, otherAccount, otherDevice];
      const ownInsert = await desktop.from(entry.table).insert(own);
      if (entry.writes === 'none') {
        assert.equal(ownInsert.error?.code, '42501');
        assert.equal((await service.from(entry.table).insert(own)).error, null);
      } else {
        assert.equal(ownInsert.error, null);
      }
      assert.equal((await service.from(entry.table).insert([otherAccount, otherDevice])).error, null);

      const seen = await desktop.from(entry.table).select('*');
      assert.deepEqual(keysOf(seen.data, entry.key), keysOf([own], entry.key));
      const seenByPhone = await phone.from(entry.table).select('*');
      assert.deepEqual(keysOf(seenByPhone.data, entry.key), keysOf([own, otherDevice], entry.key));
      assert.equal((await anon.from(entry.table).select('*')).error?.code, '42501');

      for (const forged of [rowFor('account-b', 'desk-1', 'forged-account'), rowFor('account-a', 'desk-2', 'forged-device')]) {
        assert.equal((await desktop.from(entry.table).insert(forged)).error?.code, '42501', JSON.stringify(forged));
      }

      if (entry.writes === 'all') {
        const keys = all.map((row) => keyValue(entry, row));
        const filter = (query) => (entry.key === 'items' ? query.in('user_id', ['account-a', 'account-b']) : query.in(entry.key, keys));
        const updated = await filter(desktop.from(entry.table).update(entry.change)).select();
        assert.deepEqual(keysOf(updated.data, entry.key), keysOf([own], entry.key));
        // A desktop cannot hand its row to another account.
        assert.equal((await filter(desktop.from(entry.table).update({ user_id: 'account-b' }))).error?.code, '42501');
        const deleted = await filter(desktop.from(entry.table).delete()).select();
        assert.deepEqual(keysOf(deleted.data, entry.key), keysOf([own], entry.key));
        const left = await service.from(entry.table).select('*');
        assert.deepEqual(keysOf(left.data, entry.key), keysOf([otherAccount, otherDevice], entry.key));
      } else {
        assert.equal((await desktop.from(entry.table).delete().neq('user_id', '')).error?.code, '42501');
      }
    });
  }
});

describe('tables an account shares between its desktops and its phone', () => {
  for (const entry of accountTables) {
    test(entry.table, async () => {
      const own = entry.row('account-a', `${entry.table}-own`);
      const foreign = entry.row('account-b', `${entry.table}-foreign`);
      assert.equal((await desktop.from(entry.table).insert(own)).error, null);
      assert.equal((await service.from(entry.table).insert(foreign)).error, null);
      assert.deepEqual(keysOf((await desktop.from(entry.table).select('*')).data, entry.key), keysOf([own], entry.key));
      assert.deepEqual(keysOf((await phone.from(entry.table).select('*')).data, entry.key), keysOf([own], entry.key));
      assert.equal((await desktop.from(entry.table).insert(entry.row('account-b', 'forged'))).error?.code, '42501');
      const updated = await desktop.from(entry.table).update(entry.change).in('user_id', ['account-a', 'account-b']).select();
      assert.deepEqual(keysOf(updated.data, entry.key), keysOf([own], entry.key));
      assert.equal((await anon.from(entry.table).select('*')).error?.code, '42501');
    });
  }
});

test('remote commands: the phone writes them, a desktop sees those for it or for any desktop', async () => {
  const command = (id, device) => ({ id, user_id: 'account-a', device_id: device, session_id: 's', prompt: 'go' });
  assert.equal((await phone.from('remote_commands').insert([command('c-mine', 'desk-1'), command('c-any', null),
    command('c-other', 'desk-2')])).error, null);
  assert.equal((await service.from('remote_commands').insert({ id: 'c-foreign', user_id: 'account-b', session_id: 's' })).error, null);

  const seen = await desktop.from('remote_commands').select('id').like('id', 'c-*');
  assert.deepEqual(seen.data.map((row) => row.id).sort(), ['c-any', 'c-mine']);
  const running = await desktop.from('remote_commands').update({ status: 'running' }).like('id', 'c-*').select('id');
  assert.deepEqual(running.data.map((row) => row.id).sort(), ['c-any', 'c-mine']);
  assert.equal((await desktop.from('remote_commands').insert(command('c-forged', 'desk-1'))).error?.code, '42501');
  assert.deepEqual((await desktop.from('remote_commands').delete().eq('id', 'c-mine').select()).data, []);
  assert.deepEqual((await phone.from('remote_commands').delete().eq('id', 'c-mine').select('id')).data, [{ id: 'c-mine' }]);
});

test('paired devices: a desktop reads and switches its own row only, and never makes one', async () => {
  const rows = await desktop.from('paired_devices').select('user_id,device_id');
  assert.deepEqual(rows.data, [{ user_id: 'account-a', device_id: 'desk-1' }]);
  const switched = await desktop.from('paired_devices').update({ remote_mode: true }).in('device_id', ['desk-1', 'desk-2', 'desk-3'])
    .select('device_id');
  assert.deepEqual(switched.data, [{ device_id: 'desk-1' }]);
  assert.equal((await desktop.from('paired_devices').update({ token_id: crypto.randomUUID() }).eq('device_id', 'desk-1')).error?.code,
    '42501');
  // The account id may be written, as the move from a pairing key writes it, but never to another account.
  for (const caller of [desktop, phone]) {
    assert.equal((await caller.from('paired_devices').update({ user_id: 'account-b' }).eq('device_id', 'desk-1')).error?.code,
      '42501');
  }
  assert.equal((await desktop.from('paired_devices').update({ user_id: 'account-a' }).eq('user_id', 'pairing-key')).error, null);
  assert.equal((await desktop.from('paired_devices').insert({ user_id: 'account-a', device_id: 'desk-9',
    token_id: crypto.randomUUID() })).error?.code, '42501');
  const phoneRows = await phone.from('paired_devices').select('device_id').order('device_id');
  assert.deepEqual(phoneRows.data, [{ device_id: 'desk-1' }, { device_id: 'desk-2' }]);
});

test('pairing requests are out of reach of every token but the public key', async () => {
  for (const caller of [desktop, phone]) {
    assert.equal((await caller.from('pairing_requests').select('*')).error?.code, '42501');
  }
});

// A key that another account used first (read, say, from a deletion) is still free for its owner.
test('keys are unique within an account: another account\'s row under the same ids blocks no upsert', async () => {
  const intruder = client(standin, await pairDevice(standin, 'account-b', 'desk-1'));
  const upserts = [
    ['sessions', 'user_id,session_id', (u, d) => ({ user_id: u, device_id: d, session_id: 'shared', agent_type: 'Claude', state: 'idle' })],
    ['session_live_status', 'user_id,session_id', (u, d) => ({ user_id: u, device_id: d, session_id: 'shared', state: 'idle' })],
    ['conversation_turns', 'user_id,session_id,turn_number', (u, d) => ({ user_id: u, device_id: d, session_id: 'shared',
      turn_number: 1, user_message: 'hi' })],
    ['agent_status', 'user_id,agent_name,session_id', (u, d) => ({ user_id: u, device_id: d, agent_name: 'claude',
      session_id: 'shared', status: 'IDLE' })],
    ['agent_usage', 'user_id,device_id,agent', (u, d) => ({ user_id: u, device_id: d, agent: 'shared' })],
    ['sub_agents', 'user_id,parent_session_id,agent_type,description', (u, d) => ({ user_id: u, device_id: d,
      parent_session_id: 'shared', agent_type: null, description: null })],
    ['device_projects', 'user_id,device_id,project_path', (u, d) => ({ user_id: u, device_id: d, project_path: '/home/dev/shared',
      project_name: 'shared', source: 'session' })],
    ['project_preferences', 'user_id,project_name', (u) => ({ user_id: u, project_name: 'shared', is_pinned: true })],
    ['user_settings', 'user_id', (u) => ({ user_id: u, sync_turns: 3 })],
  ];
  for (const [table, onConflict, row] of upserts) {
    assert.equal((await intruder.from(table).upsert(row('account-b', 'desk-1'), { onConflict })).error, null, table);
    for (let round = 0; round < 2; round += 1) {
      assert.equal((await desktop.from(table).upsert(row('account-a', 'desk-1'), { onConflict })).error, null, table);
    }
  }
});
