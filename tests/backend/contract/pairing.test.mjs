// Pairing end to end: the public key opens and reads back its request, the signed-in phone
// approves it by code, the desktop's token works until the device row goes, and then it is void.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, test } from 'node:test';
import { accountToken, client, pairDevice, startStandin } from '../../support/backend/testing.js';

const standin = await startStandin();
after(() => standin.stop());
const service = client(standin, standin.serviceRoleKey);

const asDesktop = (pairingToken) => client(standin, null, { 'x-pairing-token': pairingToken });
const heartbeat = (caller, account, device) => caller.rpc('touch_paired_device_heartbeat',
  { p_user_id: account, p_device_id: device, p_device_name: 'Desk', p_active_session_count: 1 });

// Opens a request as a desktop does; answers its secret token and the code the server drew.
async function open(deviceId = `desk-${randomUUID()}`) {
  const pairingToken = randomUUID().toUpperCase();
  const opened = await asDesktop(pairingToken).rpc('open_pairing_request',
    { p_pairing_token: pairingToken, p_device_id: deviceId, p_device_name: 'Desk' });
  assert.equal(opened.error, null);
  return { pairingToken, shortCode: opened.data };
}

test('the public key opens a request and reads back only the one whose secret it holds', async () => {
  const desktop = asDesktop(randomUUID());
  assert.equal((await desktop.rpc('expire_stale_pending_pairings')).error, null);
  const mine = await open();
  await open();
  assert.match(mine.shortCode, /^[0-9]{8}$/);

  const reader = asDesktop(mine.pairingToken);
  const read = await reader.from('pairing_requests').select('*').eq('pairing_token', mine.pairingToken).single();
  assert.equal(read.data.status, 'pending');
  assert.equal(read.data.short_code, mine.shortCode);
  const lifetime = Date.parse(read.data.expires_at) - Date.parse(read.data.created_at);
  assert.ok(Math.abs(lifetime - 300_000) < 1000, `expires after ${lifetime} ms`);
  assert.deepEqual((await reader.from('pairing_requests').select('short_code')).data, [{ short_code: mine.shortCode }]);
  const stranger = await asDesktop(randomUUID()).from('pairing_requests').select('*').eq('pairing_token', mine.pairingToken).single();
  assert.equal(stranger.error.code, 'PGRST116');
  assert.equal(stranger.status, 406);
});

test('the public key cannot choose a code nor open a request but through the server', async () => {
  const anon = client(standin);
  const row = { pairing_token: randomUUID().toUpperCase(), short_code: '20000001', device_id: 'desk-1', device_name: 'Desk',
    status: 'pending', expires_at: new Date(Date.now() + 300_000).toISOString() };
  assert.equal((await anon.from('pairing_requests').insert(row)).error?.code, '42501');
  for (const params of [{ p_pairing_token: 'guessable', p_device_id: 'desk-1' }, { p_pairing_token: randomUUID(), p_device_id: '' }]) {
    assert.equal((await anon.rpc('open_pairing_request', params)).error?.code, '22023', JSON.stringify(params));
  }
  for (const table of ['sessions', 'paired_devices', 'push_requests']) {
    assert.equal((await anon.from(table).select('*')).error?.code, '42501', table);
  }
  assert.equal((await anon.rpc('approve_pairing', { p_short_code: '20000001' })).error?.code, '42501');
  assert.equal((await anon.rpc('touch_paired_device_heartbeat', { p_user_id: 'a', p_device_id: 'd', p_device_name: 'x',
    p_active_session_count: 0 })).error?.code, '42501');
});

test('approval gives the desktop the account and a working token; rejection and bad callers do not', async () => {
  const pending = await open('desk-7');
  const desktop = asDesktop(pending.pairingToken);
  const token = accountToken(standin, 'account-a', { email: 'a@example.com', user_metadata: { full_name: 'Ada' } });
  const phone = client(standin, token);
  assert.equal((await phone.rpc('approve_pairing', { p_short_code: '49999999', p_phone_name: 'Phone' })).data, null);
  const approved = await phone.rpc('approve_pairing', { p_short_code: pending.shortCode, p_phone_name: 'Phone' });
  assert.deepEqual(approved.data, { device_id: 'desk-7', device_name: 'Desk' });

  const row = (await desktop.from('pairing_requests').select('*').eq('pairing_token', pending.pairingToken).single()).data;
  assert.equal(row.status, 'approved');
  assert.equal(row.user_id, 'account-a');
  assert.equal(row.approved_device_name, 'Phone');
  assert.equal(row.account_email, 'a@example.com');
  assert.equal(row.account_name, 'Ada');
  assert.equal((await heartbeat(client(standin, row.device_token), 'account-a', 'desk-7')).data, true);

  const rejected = await open();
  assert.equal((await phone.rpc('reject_pairing', { p_short_code: rejected.shortCode })).data, true);
  const polled = await asDesktop(rejected.pairingToken).from('pairing_requests').select('status,device_token').single();
  assert.deepEqual(polled.data, { status: 'rejected', device_token: null });

  const desktopToken = client(standin, row.device_token);
  assert.equal((await desktopToken.rpc('approve_pairing', { p_short_code: rejected.shortCode })).error.code, '42501');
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
    const pending = await open();
    const refused = await phone.rpc(last, { p_short_code: pending.shortCode });
    assert.equal(refused.status, 429, `${first} then ${last}`);
    const polled = await asDesktop(pending.pairingToken).from('pairing_requests').select('status').single();
    assert.equal(polled.data.status, 'pending', 'the eleventh guess changes nothing');
  }
});

test('only a signed-in account rejects, and only a pending request that has not expired', async () => {
  const phone = client(standin, accountToken(standin, 'account-r'));
  const desktop = client(standin, await pairDevice(standin, 'account-r', 'desk-r'));
  const pending = await open();
  const code = { p_short_code: pending.shortCode };
  assert.equal((await desktop.rpc('reject_pairing', code)).error.code, '42501');
  assert.equal((await client(standin).rpc('reject_pairing', code)).error.code, '42501');
  assert.equal((await service.rpc('reject_pairing', code)).error.code, '42501');

  await service.from('pairing_requests').update({ expires_at: new Date(Date.now() - 1000).toISOString() })
    .eq('pairing_token', pending.pairingToken);
  assert.equal((await phone.rpc('reject_pairing', code)).data, false);
  const polled = await asDesktop(pending.pairingToken).from('pairing_requests').select('status').single();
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

test('200 parallel answers of one account give exactly ten', async () => {
  const phone = client(standin, accountToken(standin, 'account-racer'));
  const answers = await Promise.all(Array.from({ length: 200 }, (_, index) =>
    phone.rpc(index % 2 ? 'approve_pairing' : 'reject_pairing', { p_short_code: String(60000000 + index) })));
  assert.equal(answers.filter((answer) => answer.error === null).length, 10);
  assert.ok(answers.every((answer) => answer.error === null || answer.status === 429));
});

test('a device opens ten requests in ten minutes', async () => {
  for (let index = 0; index < 10; index += 1) await open('desk-eager');
  const refused = await asDesktop(randomUUID()).rpc('open_pairing_request',
    { p_pairing_token: randomUUID(), p_device_id: 'desk-eager', p_device_name: 'Desk' });
  assert.equal(refused.status, 429);
  await open('desk-patient');
});

// Last: it spends the service's openings of the minute.
test('500 parallel openings get distinct server-drawn codes up to the service\'s pace, then 429', async () => {
  const since = new Date(Date.now() - 60_000).toISOString();
  const { count: recent } = await service.from('pairing_requests').select('*', { count: 'exact', head: true })
    .gt('created_at', since);
  const answers = await Promise.all(Array.from({ length: 500 }, (_, index) => asDesktop(randomUUID()).rpc(
    'open_pairing_request', { p_pairing_token: randomUUID(), p_device_id: `desk-flood-${index}`, p_device_name: 'Desk' })));
  const codes = answers.filter((answer) => answer.error === null).map((answer) => answer.data);
  assert.equal(codes.length, 120 - recent);
  assert.equal(new Set(codes).size, codes.length);
  assert.ok(codes.every((code) => /^[0-9]{8}$/.test(code)));
  assert.ok(answers.every((answer) => answer.error === null || answer.status === 429));
});
