// The push and live-activity functions record what a paired desktop sends, for its phone to read,
// and refuse any other caller or a body that names someone else.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { accountToken, client, pairDevice, startStandin } from '../../support/backend/testing.js';

const standin = await startStandin();
after(() => standin.stop());
const desktopToken = await pairDevice(standin, 'account-f', 'desk-f');
const desktop = client(standin, desktopToken);

test('each function records its request for the phone of the same account', async () => {
  const push = { type: 'permission_request', session_id: 's1', user_id: 'account-f', device_id: 'desk-f', tool_name: 'Bash' };
  const activity = { action: 'push', agent: 'claude', state: 'active' };
  const first = await desktop.functions.invoke('push-notification', { body: push });
  assert.equal(first.error, null);
  assert.equal(typeof first.data.recorded, 'number');
  assert.equal((await desktop.functions.invoke('update-live-activity', { body: activity })).error, null);

  const phone = client(standin, accountToken(standin, 'account-f'));
  const { data } = await phone.from('push_requests').select('function_name,device_id,body').order('id');
  assert.deepEqual(data, [
    { function_name: 'push-notification', device_id: 'desk-f', body: push },
    { function_name: 'update-live-activity', device_id: 'desk-f', body: activity },
  ]);
  const stranger = client(standin, accountToken(standin, 'account-x'));
  assert.deepEqual((await stranger.from('push_requests').select('id')).data, []);
});

test('requests that are not a paired desktop speaking for itself are refused', async () => {
  const call = (name, init) => fetch(`${standin.url}/functions/v1/${name}`, { method: 'POST', ...init,
    headers: { authorization: `Bearer ${desktopToken}`, 'content-type': 'application/json', ...init.headers } });
  const cases = [
    ['the public key alone', 'push-notification', { body: '{}', headers: { authorization: `Bearer ${standin.anonKey}` } }, 401],
    ['a signed-in phone', 'push-notification',
      { body: '{}', headers: { authorization: `Bearer ${accountToken(standin, 'account-f')}` } }, 403],
    ['no token at all', 'push-notification', { body: '{}', headers: { authorization: '' } }, 401],
    ['a body naming another account', 'push-notification', { body: JSON.stringify({ user_id: 'account-x' }) }, 403],
    ['a body naming another desktop', 'update-live-activity', { body: JSON.stringify({ device_id: 'desk-x' }) }, 403],
    ['a body that is not an object', 'push-notification', { body: '[1]' }, 400],
    ['a body that is not JSON', 'push-notification', { body: 'hello' }, 400],
    ['a read instead of a call', 'push-notification', { method: 'GET' }, 405],
    ['a function that does not exist', 'send-sms', { body: '{}' }, 404],
  ];
  for (const [name, fn, init, status] of cases) {
    assert.equal((await call(fn, init)).status, status, name);
  }
});
