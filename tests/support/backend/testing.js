// Helpers for tests that talk to the stand-in the way the desktop and the phone do.
import { randomUUID } from 'node:crypto';
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { signToken } from './lib/jwt.js';

export { startStandin } from './lib/standin.js';
export { Cluster } from './lib/cluster.js';
export { loadMigrations } from './lib/migrations.js';
export { WebSocket, signToken };

// A client of the official library; with a token it speaks as that caller, else with the public key.
export function client(standin, token, headers = {}) {
  const supabase = createClient(standin.url, standin.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket, heartbeatIntervalMs: 1000 },
    global: { headers },
    ...(token ? { accessToken: async () => token } : {}),
  });
  // The library hands the token to its realtime client a moment later, after a channel joined
  // at once would already have gone out without it.
  if (token) supabase.realtime.setAuth(token);
  return supabase;
}

// The token of a signed-in phone account.
export function accountToken(standin, account, extraClaims = {}) {
  const now = Math.floor(Date.now() / 1000);
  return signToken({ role: 'authenticated', aud: 'authenticated', sub: account, iat: now, exp: now + 3600,
    ...extraClaims }, standin.jwtSecret);
}

// Pairs a desktop with an account the way the two sides do it; answers the device's token.
export async function pairDevice(standin, account, deviceId) {
  const pairingToken = randomUUID().toUpperCase();
  const desktop = client(standin, null, { 'x-pairing-token': pairingToken });
  const opened = await desktop.rpc('open_pairing_request', { p_pairing_token: pairingToken, p_device_id: deviceId,
    p_device_name: `Desk ${deviceId}` });
  if (opened.error) throw new Error(`pairing request: ${opened.error.message}`);
  const approved = await client(standin, accountToken(standin, account)).rpc('approve_pairing',
    { p_short_code: opened.data, p_phone_name: 'Phone' });
  if (approved.error || approved.data === null) throw new Error(`approval: ${approved.error?.message ?? 'no match'}`);
  const polled = await desktop.from('pairing_requests').select('*').eq('pairing_token', pairingToken).single();
  if (polled.error) throw new Error(`poll: ${polled.error.message}`);
  return polled.data.device_token;
}

// Subscribes a channel; resolves once the server confirmed the subscription.
export function subscribed(channel, timeoutMs = 10_000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no subscription to ${channel.topic}`)), timeoutMs);
    channel.subscribe((status, error) => {
      if (status === 'SUBSCRIBED') {
        clearTimeout(timer);
        resolve(channel);
      } else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') {
        clearTimeout(timer);
        reject(error ?? new Error(status));
      }
    });
  });
}

// Waits until check() answers something truthy, and answers it.
export async function eventually(check, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
