// Pairing end to end: the public key opens and reads back its request, the signed-in phone
// approves it by code, the desktop's token works until the device row goes, and then it is void.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, test } from 'node:test';
import { accountToken, client, pairDevice, startStandin } from '../../support/backend/testing.js';

const standin = await startStandin();
after(() => standin.stop());
const service = client(standin, standin.serviceRoleKey);

function request(overrides = {}) {
  return { pairing_token: randomUUID().toUpperCase(), short_code: '12345678', device_id: 'desk-1', device_name: 'Desk',
    status: 'pending', expires_at: new Date(Date.now() + 300_000).toISOString(), ...overrides };
}

const asDesktop = (pairingToken) => client(standin, null, { 'x-pairing-token': pairingToken });
const heartbeat = (caller, account, device) => caller.rpc('touch_paired_device_heartbeat',
  { p_user_id: account, p_device_id: device, p_device_name: 'Desk', p_active_session_count: 1 });

test('the public key opens a request and reads back only the one whose secret it holds', async () => {
  const mine = request({ short_code: '10000001' });
  const desktop = asDesktop(mine.pairing_token);
  assert.equal((await desktop.rpc('expire_stale_pending_pairings')).error, null);
  assert.equal((await desktop.from('pairing_requests').insert(mine)).error, null);
  assert.equal((await asDesktop(randomUUID()).from('pairing_requests').insert(request({ short_code: '10000002' }))).error, null);

  const read = await desktop.from('pairing_requests').select('*').eq('pairing_token', mine.pairing_token).single();
  assert.equal(read.data.status, 'pending');
  assert.deepEqual((await desktop.from('pairing_requests').select('short_code')).data, [{ short_code: '10000001' }]);
  const stranger = await asDesktop(randomUUID()).from('pairing_requests').select('*').eq('pairing_token', mine.pairing_token).single();
  assert.equal(stranger.error.code, 'PGRST116');
  assert.equal(stranger.status, 406);
});

test('the public key can open nothing but a fresh pending request', async () => {
  const anon = client(standin);
  const refused = [
    request({ short_code: '20000001', status: 'approved' }),
    request({ short_code: '20000002', user_id: 'account-a' }),
    request({ short_code: '20000003', expires_at: new Date(Date.now() + 86_400_000).toISOString() }),
    request({ short_code: '20000004', pairing_token: 'guessable' }),
  ];
  for (const row of refused) {
    const { error } = await anon.from('pairing_requests').insert(row);
    assert.ok(error, JSON.stringify(row));
  }
  for (const table of ['sessions', 'paired_devices', 'push_requests']) {
    assert.equal((await anon.from(table).select('*')).error?.code, '42501', table);
  }
  assert.equal((await anon.rpc('approve_pairing', { p_short_code: '20000001' })).error?.code, '42501');
  assert.equal((await anon.rpc('touch_paired_device_heartbeat', { p_user_id: 'a', p_device_id: 'd', p_device_name: 'x',
    p_active_session_count: 0 })).error?.code, '42501');
});

test('a short code in use answers a duplicate error until its request expires', async () => {
  const anon = client(standin);
  assert.equal((await anon.from('pairing_requests').insert(request({ short_code: '30000001' }))).error, null);
  const duplicate = await anon.from('pairing_requests').insert(request({ short_code: '30000001' }));
  assert.equal(duplicate.error.code, '23505');
  assert.match(duplicate.error.message, /duplicate/);
  await service.from('pairing_requests').update({ expires_at: new Date(Date.now() - 1000).toISOString() })
    .eq('short_code', '30000001');
  assert.equal((await anon.rpc('expire_stale_pending_pairings')).data, 1);
  assert.equal((await anon.from('pairing_requests').insert(request({ short_code: '30000001' }))).error, null);
});

test('approval gives the desktop the account and a working token; rejection and bad callers do not', async () => {
  const pending = request({ short_code: '40000001', device_id: 'desk-7' });
  const desktop = asDesktop(pending.pairing_token);
  await desktop.from('pairing_requests').insert(pending);
  const token = accountToken(standin, 'account-a', { email: 'a@example.com', user_metadata: { full_name: 'Ada' } });
  const phone = client(standin, token);
  assert.equal((await phone.rpc('approve_pairing', { p_short_code: '49999999', p_phone_name: 'Phone' })).data, null);
  const approved = await phone.rpc('approve_pairing', { p_short_code: '40000001', p_phone_name: 'Phone' });
  assert.deepEqual(approved.data, { device_id: 'desk-7', device_name: 'Desk' });

  const row = (await desktop.from('pairing_requests').select('*').eq('pairing_token', pending.pairing_token).single()).data;
  assert.equal(row.status, 'approved');
  assert.equal(row.user_id, 'account-a');
  assert.equal(row.approved_device_name, 'Phone');
  assert.equal(row.account_email, 'a@example.com');
  assert.equal(row.account_name, 'Ada');
  assert.equal((await heartbeat(client(standin, row.device_token), 'account-a', 'desk-7')).data, true);

  const rejected = request({ short_code: '40000002' });
  await asDesktop(rejected.pairing_token).from('pairing_requests').insert(rejected);
  assert.equal((await phone.rpc('reject_pairing', { p_short_code: '40000002' })).data, true);
  const polled = await asDesktop(rejected.pairing_token).from('pairing_requests').select('status,device_token').single();
  assert.deepEqual(polled.data, { status: 'rejected', device_token: null });

  const desktopToken = client(standin, row.device_token);
  assert.equal((await desktopToken.rpc('approve_pairing', { p_short_code: '40000002' })).error.code, '42501');
});

test('an account gets ten answers in ten minutes, approvals and rejections alike', async () => {
  const walks = [['approve_pairing', 'approve_pairing'], ['reject_pairing', 'reject_pairing'],
    ['approve_pairing', 'reject_pairing']];
  for (const [index, [first, last]] of walks.entries()) {
    const phone = client(standin, accountToken(standin, `account-guesser-${index}`));
    for (let attempt = 0; attempt < 10; attempt += 1) {
      const answer = await phone.rpc(attempt < 5 ? first : last, { p_short_code: String(50000000 + attempt) });
      assert.equal(answer.error, null, `${first} then ${last}, attempt ${attempt}`);
    }
    const pending = request({ short_code: `5100000${index}` });
    await asDesktop(pending.pairing_token).from('pairing_requests').insert(pending);
    const refused = await phone.rpc(last, { p_short_code: pending.short_code });
    assert.equal(refused.status, 429, `${first} then ${last}`);
    const polled = await asDesktop(pending.pairing_token).from('pairing_requests').select('status').single();
    assert.equal(polled.data.status, 'pending', 'the eleventh guess changes nothing');
  }
});

test('only a signed-in account rejects, and only a pending request that has not expired', async () => {
  const phone = client(standin, accountToken(standin, 'account-r'));
  const desktop = client(standin, await pairDevice(standin, 'account-r', 'desk-r'));
  const open = request({ short_code: '52000001' });
  await asDesktop(open.pairing_token).from('pairing_requests').insert(open);
  assert.equal((await desktop.rpc('reject_pairing', { p_short_code: '52000001' })).error.code, '42501');
  assert.equal((await client(standin).rpc('reject_pairing', { p_short_code: '52000001' })).error.code, '42501');
  assert.equal((await service.rpc('reject_pairing', { p_short_code: '52000001' })).error.code, '42501');

  await service.from('pairing_requests').update({ expires_at: new Date(Date.now() - 1000).toISOString() })
    .eq('short_code', '52000001');
  assert.equal((await phone.rpc('reject_pairing', { p_short_code: '52000001' })).data, false);
  const polled = await asDesktop(open.pairing_token).from('pairing_requests').select('status').single();
  assert.equal(polled.data.status, 'pending');
});

test('unpairing voids the token, removes what the desktop mirrored, and still lets it say so', async () => {
  const token = await pairDevice(standin, 'account-u', 'desk-u');
  const desktop = client(standin, token);
  const session = { user_id: 'account-u', device_id: 'desk-u', session_id: 'unpaired-session', agent_type: 'Codex',
    state: 'active', updated_at: new Date().toISOString() };
  assert.equal((await desktop.from('sessions').insert(session)).error, null);
  const renewed = (await desktop.rpc('renew_device_token')).data;
  assert.equal((await heartbeat(client(standin, renewed), 'account-u', 'desk-u')).data, true);

  const removed = await desktop.from('paired_devices').delete().eq('user_id', 'account-u').eq('device_id', 'desk-u').select('device_id');
  assert.deepEqual(removed.data, [{ device_id: 'desk-u' }]);
  for (const voided of [token, renewed]) {
    const caller = client(standin, voided);
    assert.equal((await heartbeat(caller, 'account-u', 'desk-u')).data, false);
    assert.equal((await caller.from('paired_devices').select('device_id')).data.length, 0);
    assert.equal((await caller.from('sessions').insert({ ...session, session_id: 'after' })).error?.code, '42501');
    assert.equal((await caller.rpc('renew_device_token')).error?.code, '42501');
  }
  assert.deepEqual((await service.from('sessions').select('session_id').eq('user_id', 'account-u')).data, []);

  const farewell = { session_id: 'pairing-desk-u', user_id: 'account-u', device_id: 'desk-u', type: 'pairing_disconnected',
    device_name: 'Desk' };
  assert.equal((await desktop.functions.invoke('push-notification', { body: farewell })).error, null);
  const other = await desktop.functions.invoke('push-notification', { body: { ...farewell, type: 'done' } });
  assert.equal(other.error?.context?.status, 403);

  // Pairing again gives a new token; the old one stays void.
  const fresh = await pairDevice(standin, 'account-u', 'desk-u');
  assert.equal((await heartbeat(client(standin, fresh), 'account-u', 'desk-u')).data, true);
  assert.equal((await heartbeat(desktop, 'account-u', 'desk-u')).data, false);
});
