// Realtime: Phoenix channels with postgres_changes, through the official client and bare
// WebSocket frames; an insert or update reaches only subscribers whose token may read the row, a
// delete every subscriber of its table with the old row's opaque key alone.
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
  assert.match(changes[0].new.row_key, /^[0-9a-f-]{36}$/);
  assert.deepEqual(changes[1].old, { row_key: changes[0].new.row_key });
  assert.deepEqual(changes[2].old, { row_key: changes[0].new.row_key });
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
  const deviceKey = { row_key: mode.changes[0].new.row_key };
  assert.deepEqual(mode.changes.map((change) => [change.eventType, change.new.remote_mode, change.old]),
    [['UPDATE', true, deviceKey], ['DELETE', undefined, deviceKey]]);
  assert.deepEqual(siblingMode.changes.map((change) => [change.eventType, change.old]),
    [['DELETE', deviceKey]], 'no access rule and only the key');

  await sibling.from('project_preferences').insert({ user_id: 'account-m', project_name: 'web', is_pinned: true });
  await sibling.from('project_preferences').delete().eq('project_name', 'web');
  await eventually(() => preferences.changes.length === 2 && strangerPreferences.changes.length === 1);
  const preferenceKey = { row_key: preferences.changes[0].new.row_key };
  assert.equal(preferences.changes[1].eventType, 'DELETE');
  assert.deepEqual(preferences.changes[1].old, preferenceKey);
  assert.deepEqual(strangerPreferences.changes.map((change) => [change.eventType, change.old]),
    [['DELETE', preferenceKey]], 'another account\'s filter does not hold it back');
  await Promise.all([desktop, sibling, phone, stranger].map((caller) => caller.removeAllChannels()));
});

// Every table a phone follows: all the published ones.
const phoneTables = ['sessions', 'session_live_status', 'conversation_turns', 'conversation_events', 'permissions',
  'agent_status', 'agent_usage', 'sub_agents', 'device_projects', 'paired_devices', 'project_preferences',
  'user_settings', 'remote_commands', 'remote_response_chunks', 'push_requests'];

async function followAll(caller) {
  const heard = [];
  for (const table of phoneTables) {
    await subscribed(caller.channel(`all:${table}:${Math.random()}`).on('postgres_changes',
      { event: '*', schema: 'public', table }, (change) => heard.push(change)));
  }
  return heard;
}

// What a desktop and its phone write to every table a phone follows.
async function mirrorEverything(account, device, desktop, phone) {
  const sid = `${account}-session`;
  const writes = [
    desktop.from('sessions').insert(session(account, device, sid)),
    desktop.from('session_live_status').insert({ user_id: account, device_id: device, session_id: sid, state: 'tool_use' }),
    desktop.from('conversation_turns').insert({ user_id: account, device_id: device, session_id: sid, turn_number: 0,
      user_message: 'ship it' }),
    desktop.from('conversation_events').insert({ user_id: account, device_id: device, session_id: sid, turn_number: 0,
      event_seq: 0, kind: 'turn_started' }),
    desktop.from('permissions').insert({ user_id: account, device_id: device, session_id: sid, tool_name: 'Bash' }),
    desktop.from('agent_status').insert({ user_id: account, device_id: device, agent_name: 'claude', session_id: sid,
      status: 'RUNNING' }),
    desktop.from('agent_usage').insert({ user_id: account, device_id: device, agent: 'claude' }),
    desktop.from('sub_agents').insert({ user_id: account, device_id: device, parent_session_id: sid, agent_type: 'Explore' }),
    desktop.from('device_projects').insert({ user_id: account, device_id: device, project_path: `/home/dev/${account}`,
      project_name: `${account}-project`, source: 'session' }),
    desktop.from('project_preferences').insert({ user_id: account, project_name: `${account}-project`, is_pinned: true }),
    desktop.from('user_settings').insert({ user_id: account, character_style: 'cat' }),
    phone.from('remote_commands').insert({ id: `${account}-command`, user_id: account, device_id: device, session_id: sid }),
  ];
  for (const write of writes) assert.equal((await write).error, null);
  assert.equal((await desktop.from('remote_response_chunks').insert({ user_id: account, device_id: device,
    command_id: `${account}-command`, chunk_index: 0, event_type: 'text' })).error, null);
  assert.equal((await desktop.functions.invoke('push-notification', { body: { type: 'done', session_id: sid,
    user_id: account, device_id: device } })).error, null);
}

test('unpairing tells another account\'s phone nothing of the account, and its own phone of every row it lost', async () => {
  const desktop = client(standin, await pairDevice(standin, 'account-x', 'desk-x'));
  const phone = client(standin, accountToken(standin, 'account-x'));
  const strangerPhone = client(standin, accountToken(standin, 'account-y'));
  const heardByPhone = await followAll(phone);
  const heardByStranger = await followAll(strangerPhone);

  await mirrorEverything('account-x', 'desk-x', desktop, phone);
  // The device row was there before the phone listened; every other row reached it as written.
  await eventually(() => phoneTables.every((table) => table === 'paired_devices'
    || heardByPhone.some((change) => change.table === table)));
  const rowsOf = async (table) => (await service.from(table).select('*').eq('user_id', 'account-x')).data;
  const before = Object.fromEntries(await Promise.all(phoneTables.map(async (table) => [table, await rowsOf(table)])));

  assert.equal((await desktop.from('paired_devices').delete().eq('user_id', 'account-x').eq('device_id', 'desk-x')).error,
    null);
  const gone = [];
  for (const table of phoneTables) {
    const left = new Set((await rowsOf(table)).map((row) => row.row_key));
    gone.push(...before[table].filter((row) => !left.has(row.row_key)).map((row) => [table, row.row_key]));
  }
  assert.ok(gone.length >= 10, 'the device row and what the device mirrored are gone');
  const deletedFor = (heard) => heard.filter((change) => change.eventType === 'DELETE')
    .map((change) => [change.table, change.old.row_key]);
  await eventually(() => deletedFor(heardByPhone).length === gone.length);
  assert.deepEqual(deletedFor(heardByPhone).sort(), gone.sort(), 'the own phone learns of each deletion by its key');

  await eventually(() => deletedFor(heardByStranger).length === gone.length);
  await new Promise((resolve) => setTimeout(resolve, 300));
  for (const change of heardByStranger) {
    assert.equal(change.eventType, 'DELETE');
    assert.deepEqual(Object.keys(change.old), ['row_key']);
  }
  // No value of the account's rows reaches the stranger, but the random keys of the deleted ones.
  const keys = new Set(gone.map(([, key]) => key));
  const told = JSON.stringify(heardByStranger.map((change) => [change.new, change.old]));
  for (const row of Object.values(before).flat()) {
    for (const [column, value] of Object.entries(row)) {
      if (column === 'row_key' && keys.has(value)) continue;
      if (typeof value === 'string' && value.length > 3) assert.ok(!told.includes(value), `${column} ${value}`);
    }
  }
  await Promise.all([desktop, phone, strangerPhone].map((caller) => caller.removeAllChannels()));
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
