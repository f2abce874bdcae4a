// The REST dialect as the official client speaks it: reads with filters, ordering and paging,
// single objects, inserts and upserts, updates, deletes, remote procedures, and error answers.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { client, pairDevice, signToken, startStandin } from '../../support/backend/testing.js';

const session = (id, fields) => ({ user_id: 'account-r', device_id: 'desk-r', session_id: id, agent_type: 'Claude',
  updated_at: '2025-01-05T00:00:00Z', ...fields });
const fixture = [
  session('s1', { state: 'active', last_modified: '2025-01-01T00:00:00Z', input_tokens: 10, branch_name: 'main' }),
  session('s2', { state: 'idle', last_modified: '2025-01-02T00:00:00Z', input_tokens: 20, branch_name: null }),
  session('s3', { state: 'completed', last_modified: null, input_tokens: 30, branch_name: 'dev' }),
  session('s4', { state: 'permission', last_modified: '2025-01-03T00:00:00Z', input_tokens: 40, branch_name: 'main' }),
];

function raw(path, { method = 'GET', headers = {}, body } = {}) {
  return fetch(`${standin.url}/rest/v1/${path}`, { method, body: body && JSON.stringify(body),
    headers: { apikey: standin.anonKey, authorization: `Bearer ${token}`, 'content-type': 'application/json', ...headers } });
}

const standin = await startStandin();
after(() => standin.stop());
const token = await pairDevice(standin, 'account-r', 'desk-r');
const desktop = client(standin, token);
await desktop.from('sessions').insert(fixture);

describe('reads', () => {
  const sessions = () => desktop.from('sessions').select('session_id');
  const cases = [
    ['eq', (q) => q.eq('state', 'active').order('session_id'), ['s1']],
    ['neq', (q) => q.neq('state', 'active').order('session_id'), ['s2', 's3', 's4']],
    ['gt', (q) => q.gt('input_tokens', 20).order('session_id'), ['s3', 's4']],
    ['gte', (q) => q.gte('input_tokens', 20).order('session_id'), ['s2', 's3', 's4']],
    ['lt on a time sent as text', (q) => q.lt('last_modified', '2025-01-02T00:00:00Z'), ['s1']],
    ['lte', (q) => q.lte('last_modified', '2025-01-02T00:00:00Z').order('session_id'), ['s1', 's2']],
    ['in', (q) => q.in('state', ['idle', 'completed']).order('session_id'), ['s2', 's3']],
    ['in with a comma inside a value', (q) => q.in('branch_name', ['main', 'a,b']).order('session_id'), ['s1', 's4']],
    ['is null', (q) => q.is('branch_name', null), ['s2']],
    ['not is null', (q) => q.not('branch_name', 'is', null).order('session_id'), ['s1', 's3', 's4']],
    ['order with nulls first', (q) => q.order('last_modified', { nullsFirst: true }), ['s3', 's1', 's2', 's4']],
    ['order ascending puts nulls last', (q) => q.order('last_modified'), ['s1', 's2', 's4', 's3']],
    ['order descending with nulls last', (q) => q.order('last_modified', { ascending: false, nullsFirst: false }),
      ['s4', 's2', 's1', 's3']],
    ['order by two columns', (q) => q.order('branch_name').order('input_tokens', { ascending: false }), ['s3', 's4', 's1', 's2']],
    ['limit and offset', (q) => q.order('session_id').range(1, 2), ['s2', 's3']],
  ];
  for (const [name, query, expected] of cases) {
    test(name, async () => {
      const { data, error } = await query(sessions());
      assert.equal(error, null);
      assert.deepEqual(data.map((row) => row.session_id), expected);
    });
  }

  test('columns can be renamed and cast, and an exact count comes back with a page', async () => {
    const { data } = await desktop.from('sessions').select('id:session_id,tokens:input_tokens::text').eq('session_id', 's1');
    assert.deepEqual(data, [{ id: 's1', tokens: '10' }]);
    const page = await desktop.from('sessions').select('session_id', { count: 'exact' }).order('session_id').limit(1);
    assert.equal(page.count, 4);
  });

  test('a single object is one row, or an error', async () => {
    assert.equal((await desktop.from('sessions').select('state').eq('session_id', 's2').single()).data.state, 'idle');
    const none = await desktop.from('sessions').select('state').eq('session_id', 'nope').single();
    assert.equal(none.status, 406);
    assert.equal(none.error.code, 'PGRST116');
    assert.equal((await desktop.from('sessions').select('*').eq('session_id', 'nope').maybeSingle()).data, null);
  });
});

describe('writes', () => {
  test('an upsert on the conflict key replaces every sent column, nulls included, and keeps the rest', async () => {
    const { error } = await desktop.from('sessions').upsert(session('s1', { state: 'idle', branch_name: null }),
      { onConflict: 'user_id,session_id' });
    assert.equal(error, null);
    const row = (await desktop.from('sessions').select('state,branch_name,input_tokens').eq('session_id', 's1').single()).data;
    assert.deepEqual(row, { state: 'idle', branch_name: null, input_tokens: 10 });
  });

  test('ignoring duplicates keeps the stored row and adds the new one', async () => {
    const rows = [session('s2', { state: 'active' }), session('s5', { state: 'active' })];
    assert.equal((await desktop.from('sessions').upsert(rows, { onConflict: 'user_id,session_id', ignoreDuplicates: true })).error, null);
    const { data } = await desktop.from('sessions').select('session_id,state').in('session_id', ['s2', 's5']).order('session_id');
    assert.deepEqual(data, [{ session_id: 's2', state: 'idle' }, { session_id: 's5', state: 'active' }]);
  });

  test('rows with different keys go together through the columns list; left-out keys are null', async () => {
    const running = { parent_session_id: 'p1', agent_type: 'Codex', description: 'scan', state: 'running', context_tokens: 5 };
    const done = { ...running, description: 'fix', state: 'completed', finished_at: '2025-01-01T00:00:00Z' };
    for (let pass = 0; pass < 2; pass += 1) {
      const { error } = await desktop.from('sub_agents').upsert([running, done],
        { onConflict: 'user_id,parent_session_id,agent_type,description' });
      assert.equal(error, null);
    }
    const unnamed = { parent_session_id: 'p1', state: 'running', context_tokens: 1 };
    await desktop.from('sub_agents').upsert(unnamed, { onConflict: 'user_id,parent_session_id,agent_type,description' });
    await desktop.from('sub_agents').upsert(unnamed, { onConflict: 'user_id,parent_session_id,agent_type,description' });
    const { data } = await desktop.from('sub_agents').select('description,finished_at').eq('parent_session_id', 'p1')
      .order('description', { nullsFirst: true });
    assert.deepEqual(data, [{ description: null, finished_at: null }, { description: 'fix', finished_at: '2025-01-01T00:00:00+00:00' },
      { description: 'scan', finished_at: null }]);
    const mixed = await raw('sub_agents', { method: 'POST', body: [running, done] });
    assert.equal(mixed.status, 400);
    assert.equal((await mixed.json()).code, 'PGRST102');
  });

  test('an upsert without a conflict target replaces the row with the same primary key', async () => {
    const { data: [{ row_key: rowKey }] } = await desktop.from('sessions').select('row_key').eq('session_id', 's3');
    assert.equal((await desktop.from('sessions').upsert(session('s3', { row_key: rowKey, state: 'completed', input_tokens: 31 })))
      .error, null);
    const { data } = await desktop.from('sessions').select('row_key,input_tokens').eq('session_id', 's3');
    assert.deepEqual(data, [{ row_key: rowKey, input_tokens: 31 }]);
  });

  test('an upsert on a key other than the primary one leaves the rest of the row alone', async () => {
    await desktop.from('user_settings').upsert({ user_id: 'account-r', character_style: 'cat' }, { onConflict: 'user_id' });
    await desktop.from('user_settings').upsert({ user_id: 'account-r', sync_turns: 12 }, { onConflict: 'user_id' });
    const { data } = await desktop.from('user_settings').select('character_style,sync_turns');
    assert.deepEqual(data, [{ character_style: 'cat', sync_turns: 12 }]);
  });

  test('flags sent as the texts "true" and "false" are stored as booleans', async () => {
    const pin = { user_id: 'account-r', project_name: 'web', is_pinned: 'true', is_muted: 'false' };
    assert.equal((await desktop.from('project_preferences').upsert(pin, { onConflict: 'user_id,project_name' })).error, null);
    const { data } = await desktop.from('project_preferences').select('is_pinned,is_muted').eq('project_name', 'web').single();
    assert.deepEqual(data, { is_pinned: true, is_muted: false });
  });

  test('updates and deletes hand back the rows they touched', async () => {
    const idled = await desktop.from('sessions').update({ state: 'idle' }).eq('state', 'permission')
      .lt('last_modified', '2025-02-01T00:00:00Z').select('session_id');
    assert.deepEqual(idled.data, [{ session_id: 's4' }]);
    const deleted = await desktop.from('sessions').delete().eq('session_id', 's5').select('session_id');
    assert.deepEqual(deleted.data, [{ session_id: 's5' }]);
    const bare = await desktop.from('sessions').update({ state: 'idle' }).eq('session_id', 'nope');
    assert.equal(bare.status, 204);
  });

  test('a write asked for as a single object is undone when it touches more than one row', async () => {
    const response = await raw('sessions?state=eq.idle', { method: 'PATCH', body: { model_name: 'x' },
      headers: { accept: 'application/vnd.pgrst.object+json', prefer: 'return=representation' } });
    assert.equal(response.status, 406);
    assert.deepEqual((await desktop.from('sessions').select('session_id').eq('model_name', 'x')).data, []);
  });
});

describe('remote procedures', () => {
  test('answer a boolean, an integer or rows, by what the procedure returns', async () => {
    const beat = await desktop.rpc('touch_paired_device_heartbeat', { p_user_id: 'account-r', p_device_id: 'desk-r',
      p_device_name: 'Desk', p_active_session_count: 2 });
    assert.equal(beat.data, true);
    const project = (path) => ({ user_id: 'account-r', device_id: 'desk-r', project_name: path, project_path: `/w/${path}`,
      is_worktree: false, source: 'session', total_session_count: 1, loaded_session_count: 1, recent_session_count: 0,
      has_unloaded_sessions: false, last_scanned_at: '2025-01-01T00:00:00Z', discovery_sources: ['session'],
      updated_at: '2025-01-01T00:00:00Z' });
    const synced = await desktop.rpc('sync_device_projects', { p_user_id: 'account-r', p_device_id: 'desk-r',
      p_projects: [project('a'), project('b')] });
    assert.equal(synced.data, 2);
    const events = [0, 1, 2].map((seq) => ({ user_id: 'account-r', session_id: 's1', turn_number: 3, event_seq: seq,
      kind: 'user_message', payload: { text: 'hi' } }));
    assert.equal((await desktop.from('conversation_events').insert(events)).error, null);
    const maxima = await desktop.rpc('conversation_event_seq_max', { p_user_id: 'account-r' });
    assert.deepEqual(maxima.data, [{ session_id: 's1', turn_number: 3, max: 2 }]);
    const again = await desktop.from('conversation_events').insert(events[0]);
    assert.equal(again.status, 409);
    assert.equal(again.error.code, '23505');
  });

  test('an unknown procedure or argument set is not found', async () => {
    const { error, status } = await desktop.rpc('touch_paired_device_heartbeat', { p_user_id: 'account-r' });
    assert.equal(status, 404);
    assert.equal(error.code, 'PGRST202');
  });
});

describe('errors', () => {
  const cases = [
    ['an unknown table', () => desktop.from('nope').select('*'), 404, 'PGRST205'],
    ['an unknown column', () => desktop.from('sessions').select('nope'), 400, '42703'],
    ['an aggregate', () => desktop.from('conversation_events').select('session_id,turn_number,max(event_seq)'), 400, 'PGRST123'],
    ['a column the table lacks in a write', () => desktop.from('sessions').insert({ session_id: 'x', bogus: 1 }), 400, 'PGRST204'],
    ['a value of the wrong type', () => desktop.from('sessions').select('*').eq('input_tokens', 'many'), 400, '22P02'],
  ];
  for (const [name, request, status, code] of cases) {
    test(name, async () => {
      const answer = await request();
      assert.equal(answer.status, status);
      assert.equal(answer.error.code, code);
    });
  }

  test('a request needs the project key, and a token that is signed and current', async () => {
    const noKey = await fetch(`${standin.url}/rest/v1/sessions`);
    assert.equal(noKey.status, 401);
    const forged = signToken({ role: 'service_role' }, 'not-the-secret-not-the-secret-not-the-secret');
    assert.equal((await raw('sessions', { headers: { authorization: `Bearer ${forged}` } })).status, 401);
    const expired = signToken({ role: 'authenticated', sub: 'account-r', exp: 1 }, standin.jwtSecret);
    const answer = await raw('sessions', { headers: { authorization: `Bearer ${expired}` } });
    assert.equal(answer.status, 401);
    assert.equal((await answer.json()).message, 'JWT expired');
  });
});
