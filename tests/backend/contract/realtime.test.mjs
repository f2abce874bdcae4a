// Realtime: Phoenix channels with postgres_changes, through the official client and bare
// WebSocket frames; an insert or update reaches only subscribers whose token may read the row, a
// delete every subscriber of its table.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import {
  WebSocket, accountToken, client, eventually, pairDevice, startStandin, subscribed,
} from '../../support/backend/testing.js';

const standin = await startStandin();
after(() => standin.stop());
const service = client(standin, standin.serviceRoleKey);

const session = (account, device, id, state = 'active') => ({ user_id: account, device_id: device, session_id: id,
  agent_type: 'Claude', state, updated_at: new Date().toISOString() });

// A subscription that keeps every change it is sent.
async function follow(caller, table, filter) {
  const changes = [];
  const channel = caller.channel(`public:${table}:${Math.random()}`).on('postgres_changes',
    { event: '*', schema: 'public', table, ...(filter ? { filter } : {}) }, (change) => changes.push(change));
  await subscribed(channel);
  return { changes, channel };
}

test('inserts, updates and deletes arrive with the new row and the old row\'s key', async () => {
  const desktop = client(standin, await pairDevice(standin, 'account-a', 'desk-1'));
  const { changes } = await follow(desktop, 'sessions', 'user_id=eq.account-a');
  await desktop.from('sessions').insert(session('account-a', 'desk-1', 'r1'));
  await desktop.from('sessions').update({ state: 'idle' }).eq('session_id', 'r1');
  await desktop.from('sessions').delete().eq('session_id', 'r1');
  await eventually(() => changes.length === 3);
  assert.deepEqual(changes.map((change) => change.eventType), ['INSERT', 'UPDATE', 'DELETE']);
  assert.equal(changes[0].new.state, 'active');
  assert.equal(changes[0].new.user_id, 'account-a');
  assert.equal(changes[1].new.state, 'idle');
  assert.deepEqual(changes[1].old, { session_id: 'r1' });
  assert.deepEqual(changes[2].old, { session_id: 'r1' });
  await desktop.removeAllChannels();
});

test('a change reaches only the subscribers whose token may read the row', async () => {
  const subscribers = {
    'desk-1': client(standin, await pairDevice(standin, 'account-v', 'desk-1')),
    'desk-2': client(standin, await pairDevice(standin, 'account-v', 'desk-2')),
    'desk-3': client(standin, await pairDevice(standin, 'account-w', 'desk-3')),
    phone: client(standin, accountToken(standin, 'account-v')),
  };
  const followed = {};
  for (const [name, caller] of Object.entries(subscribers)) followed[name] = await follow(caller, 'sessions');
  const rows = [session('account-v', 'desk-1', 'v1'), session('account-v', 'desk-2', 'v2'), session('account-w', 'desk-3', 'w3')];
  const lastOf = { 'desk-1': 'v1-end', 'desk-2': 'v2-end', 'desk-3': 'w3-end', phone: 'v2-end' };
  await service.from('sessions').insert(rows);
  await service.from('sessions').insert([session('account-v', 'desk-1', 'v1-end'), session('account-v', 'desk-2', 'v2-end'),
    session('account-w', 'desk-3', 'w3-end')]);
  const expected = { 'desk-1': ['v1', 'v1-end'], 'desk-2': ['v2', 'v2-end'], 'desk-3': ['w3', 'w3-end'],
    phone: ['v1', 'v2', 'v1-end', 'v2-end'] };
  for (const [name, { changes }] of Object.entries(followed)) {
    await eventually(() => changes.some((change) => change.new.session_id === lastOf[name]));
    assert.deepEqual(changes.map((change) => change.new.session_id), expected[name], name);
  }
  await Promise.all(Object.values(subscribers).map((caller) => caller.removeAllChannels()));
});

test('a deletion reaches every subscriber of its table with only the old row\'s key', async () => {
  const desktop = client(standin, await pairDevice(standin, 'account-m', 'desk-m'));
  const sibling = client(standin, await pairDevice(standin, 'account-m', 'desk-s'));
  const phone = client(standin, accountToken(standin, 'account-m'));
  const mode = await follow(desktop, 'paired_devices');
  const siblingMode = await follow(sibling, 'paired_devices');
  const preferences = await follow(phone, 'project_preferences', 'user_id=eq.account-m');

  const stranger = client(standin, await pairDevice(standin, 'account-n', 'desk-n'));
  const strangerPreferences = await follow(stranger, 'project_preferences', 'user_id=eq.account-n');

  await phone.from('paired_devices').update({ remote_mode: true }).eq('device_id', 'desk-m');
  await phone.from('paired_devices').delete().eq('device_id', 'desk-m');
  await eventually(() => mode.changes.length === 2 && siblingMode.changes.length === 1);
  assert.deepEqual(mode.changes.map((change) => [change.eventType, change.new.remote_mode, change.old]),
    [['UPDATE', true, { user_id: 'account-m', device_id: 'desk-m' }],
      ['DELETE', undefined, { user_id: 'account-m', device_id: 'desk-m' }]]);
  assert.deepEqual(siblingMode.changes.map((change) => [change.eventType, change.old]),
    [['DELETE', { user_id: 'account-m', device_id: 'desk-m' }]], 'no access rule and only the key');

  await sibling.from('project_preferences').insert({ user_id: 'account-m', project_name: 'web', is_pinned: true });
  await sibling.from('project_preferences').delete().eq('project_name', 'web');
  await eventually(() => preferences.changes.length === 2 && strangerPreferences.changes.length === 1);
  assert.equal(preferences.changes[1].eventType, 'DELETE');
  assert.deepEqual(preferences.changes[1].old, { user_id: 'account-m', project_name: 'web' });
  assert.deepEqual(strangerPreferences.changes.map((change) => [change.eventType, change.old]),
    [['DELETE', { user_id: 'account-m', project_name: 'web' }]], 'another account\'s filter does not hold it back');
  await Promise.all([desktop, sibling, phone, stranger].map((caller) => caller.removeAllChannels()));
});

test('a left channel hears nothing more, and a channel on an unknown table is refused', async () => {
  const desktop = client(standin, await pairDevice(standin, 'account-l', 'desk-l'));
  const left = await follow(desktop, 'sessions');
  const staying = await follow(desktop, 'sessions');
  await desktop.removeChannel(left.channel);
  await desktop.from('sessions').insert(session('account-l', 'desk-l', 'l1'));
  await eventually(() => staying.changes.length === 1);
  assert.deepEqual(left.changes, []);
  const unknown = desktop.channel('public:nope').on('postgres_changes', { event: '*', schema: 'public', table: 'nope' }, () => {});
  await assert.rejects(subscribed(unknown));
  await desktop.removeAllChannels();
});

// Frames as a client without the library sends them (protocol 1.0.0: JSON objects).
test('bare protocol 1.0.0 frames: heartbeat, join with a filter, change, refusal of a bad token', async () => {
  const token = await pairDevice(standin, 'account-p', 'desk-p');
  const socket = new WebSocket(`${standin.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=${standin.anonKey}&vsn=1.0.0`);
  const frames = [];
  socket.on('message', (data) => frames.push(JSON.parse(data)));
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  const reply = (ref) => eventually(() => frames.find((frame) => frame.event === 'phx_reply' && frame.ref === ref));
  const send = (frame) => socket.send(JSON.stringify(frame));

  send({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '1' });
  assert.equal((await reply('1')).payload.status, 'ok');
  send({ topic: 'realtime:live', event: 'phx_join', ref: '2', join_ref: '2', payload: { access_token: token,
    config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'sessions', filter: 'session_id=eq.p1' }] } } });
  const joined = await reply('2');
  assert.equal(joined.payload.status, 'ok');
  const [binding] = joined.payload.response.postgres_changes;
  assert.deepEqual({ ...binding, id: undefined }, { id: undefined, event: 'INSERT', schema: 'public', table: 'sessions',
    filter: 'session_id=eq.p1' });

  const desktop = client(standin, token);
  await desktop.from('sessions').insert([session('account-p', 'desk-p', 'p0'), session('account-p', 'desk-p', 'p1')]);
  const change = await eventually(() => frames.find((frame) => frame.event === 'postgres_changes'));
  assert.equal(change.topic, 'realtime:live');
  assert.deepEqual(change.payload.ids, [binding.id]);
  assert.equal(change.payload.data.type, 'INSERT');
  assert.equal(change.payload.data.record.session_id, 'p1');
  assert.ok(change.payload.data.columns.some((column) => column.name === 'state' && column.type === 'text'));

  send({ topic: 'realtime:other', event: 'phx_join', ref: '3', payload: { access_token: 'not.a.token', config: {} } });
  assert.equal((await reply('3')).payload.status, 'error');
  socket.close();

  const refused = new WebSocket(`${standin.url.replace('http', 'ws')}/realtime/v1/websocket?apikey=wrong&vsn=1.0.0`);
  await new Promise((resolve) => refused.once('error', resolve));
});
