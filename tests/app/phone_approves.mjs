// A phone signed in to an account approves a desktop's pairing code, through the official
// JavaScript client, as the phone app does.
//
//   node phone_approves.mjs <backend address> <anon key> <account token> <code>
//
// Prints the procedure's answer as JSON; exits non-zero when the approval failed or matched nothing.
import { client } from '../support/backend/testing.js';

const [url, anonKey, token, code] = process.argv.slice(2);
const phone = client({ url, anonKey }, token);
const { data, error } = await phone.rpc('approve_pairing', { p_short_code: code, p_phone_name: 'Phone' });
if (error) {
  process.stderr.write(`approval failed: ${error.message}\n`);
  process.exit(1);
}
process.stdout.write(`${JSON.stringify(data)}\n`);
process.exit(data === null ? 2 : 0);
