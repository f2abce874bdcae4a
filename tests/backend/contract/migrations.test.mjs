// The migrations load into a fresh PostgreSQL twice in a row and leave the same schema, and
// they close what a hosted project opens by default.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, test } from 'node:test';
import { promisify } from 'node:util';
import { Cluster, loadMigrations } from '../../support/backend/testing.js';

const run = promisify(execFile);
const pgDump = `${process.env.VESTIBROOK_PG_BIN ?? '/usr/lib/postgresql/15/bin'}/pg_dump`;

// What a hosted project has before any migration: its roles, and tables and functions of
// "public" granted to them by default.
const hostedRoles = `
  create role anon nologin noinherit;
  create role authenticated nologin noinherit;
  create role service_role nologin noinherit bypassrls;`;
const hostedGrants = `
  alter default privileges in schema public grant all on tables to anon, authenticated, service_role;
  alter default privileges in schema public grant all on sequences to anon, authenticated, service_role;
  alter default privileges in schema public grant all on functions to anon, authenticated, service_role;`;

const cluster = await Cluster.start();
const admin = await cluster.connect();
after(async () => {
  await admin.end();
  await cluster.stop();
});

async function schemaDump() {
  const { host, user, database } = cluster.connection();
  const { stdout } = await run(pgDump, ['--schema-only', '-h', host, '-U', user, database], { maxBuffer: 64 << 20 });
  // Each dump is fenced by a fresh random key.
  return stdout.replace(/^\\(un)?restrict .*$/gm, '');
}

test('loading the migrations a second time succeeds and changes nothing', async () => {
  await admin.query(hostedRoles + hostedGrants);
  await loadMigrations(admin);
  const first = await schemaDump();
  await loadMigrations(admin);
  assert.equal(await schemaDump(), first);
});

test('the public key can reach no table but pairing requests, and no function but opening, expiring and withdrawing a request', async () => {
  const { rows: tables } = await admin.query(`select c.relname,
      has_table_privilege('anon', c.oid, 'select, insert, update, delete') as anon,
      c.relrowsecurity as rls
    from pg_class c join pg_namespace n on n.oid = c.relnamespace
    where n.nspname = 'public' and c.relkind = 'r' order by 1`);
  assert.ok(tables.length >= 17);
  for (const table of tables) {
    assert.equal(table.rls, true, `${table.relname} has access rules`);
    assert.equal(table.anon, table.relname === 'pairing_requests', `anon on ${table.relname}`);
  }
  const { rows: functions } = await admin.query(`select p.proname from pg_proc p
    join pg_namespace n on n.oid = p.pronamespace
    where n.nspname = 'public' and has_function_privilege('anon', p.oid, 'execute') order by 1`);
  assert.deepEqual(functions.map((row) => row.proname),
    ['expire_stale_pending_pairings', 'open_pairing_request', 'withdraw_pairing_request']);
});

test('every published table can take updates and deletes', async () => {
  const { rows } = await admin.query(`select t.tablename from pg_publication_tables t
    join pg_class c on c.relname = t.tablename join pg_namespace n on n.oid = c.relnamespace and n.nspname = t.schemaname
    where t.pubname = 'supabase_realtime' and c.relreplident <> 'f'
      and not exists (select from pg_index i where i.indrelid = c.oid and i.indisprimary)`);
  assert.deepEqual(rows, []);
});

// A published table's deletes reach every subscriber with the primary key, so it is an opaque
// row_key; every other unique key is a server-drawn id or starts with the account.
test('published tables are keyed by an opaque row key and unique per account', async () => {
  const { rows } = await admin.query(`select c.relname as table_name, con.contype as kind,
      array(select a.attname from unnest(con.conkey) with ordinality as k(num, pos)
        join pg_attribute a on a.attrelid = c.oid and a.attnum = k.num order by k.pos)::text[] as columns
    from pg_publication_tables t
    join pg_namespace n on n.nspname = t.schemaname
    join pg_class c on c.relname = t.tablename and c.relnamespace = n.oid
    join pg_constraint con on con.conrelid = c.oid and con.contype in ('p', 'u')
    where t.pubname = 'supabase_realtime' order by 1, 2, 3`);
  const tables = new Set(rows.map((row) => row.table_name));
  assert.equal(tables.size, 15);
  for (const table of tables) {
    const keys = rows.filter((row) => row.table_name === table);
    assert.deepEqual(keys.filter((row) => row.kind === 'p').map((row) => row.columns), [['row_key']], table);
    for (const { columns } of keys.filter((row) => row.kind === 'u')) {
      assert.ok(columns[0] === 'user_id' || (columns.length === 1 && columns[0] === 'id'), `${table} (${columns})`);
    }
  }
});

// Rows a hosted project holds today, in the schema before the row keys.
const todaysRows = `
  insert into public.paired_devices (user_id, device_id, device_name, token_id, remote_mode)
    values ('acct-a', 'desk-1', 'Desk', gen_random_uuid(), true);
  insert into public.sessions (session_id, user_id, device_id, agent_type, state, project_name)
    values ('s-1', 'acct-a', 'desk-1', 'Claude', 'active', 'web'), ('s-2', 'acct-a', 'desk-1', 'Codex', 'idle', null);
  insert into public.session_live_status (session_id, user_id, device_id, state) values ('s-1', 'acct-a', 'desk-1', 'tool_use');
  insert into public.conversation_turns (session_id, turn_number, user_id, device_id, user_message)
    values ('s-1', 0, 'acct-a', 'desk-1', 'hi'), ('s-1', 1, 'acct-a', 'desk-1', 'again');
  insert into public.conversation_events (user_id, device_id, session_id, turn_number, event_seq, kind)
    values ('acct-a', 'desk-1', 's-1', 0, 0, 'turn_started');
  insert into public.permissions (user_id, device_id, session_id, tool_name, status) values ('acct-a', 'desk-1', 's-1', 'Bash', 'pending');
  insert into public.agent_status (agent_name, session_id, status, user_id, device_id) values ('claude', 's-1', 'RUNNING', 'acct-a', 'desk-1');
  insert into public.agent_usage (device_id, agent, user_id, weekly_pct) values ('desk-1', 'claude', 'acct-a', 40);
  insert into public.sub_agents (parent_session_id, agent_type, description, user_id, device_id)
    values ('s-1', null, null, 'acct-a', 'desk-1'), ('s-1', 'Explore', 'look', 'acct-a', 'desk-1');
  insert into public.device_projects (user_id, device_id, project_path, project_name, source)
    values ('acct-a', 'desk-1', '/home/dev/project', 'project', 'session');
  insert into public.project_preferences (user_id, project_name, is_pinned) values ('acct-a', 'web', true);
  insert into public.user_settings (user_id, sync_turns) values ('acct-a', 7);
  insert into public.remote_commands (id, user_id, session_id, prompt) values ('c-1', 'acct-a', 's-1', 'go');
  insert into public.remote_response_chunks (command_id, chunk_index, event_type, user_id, device_id)
    values ('c-1', 0, 'text', 'acct-a', 'desk-1');
  insert into public.push_requests (function_name, user_id, device_id, body) values ('push-notification', 'acct-a', 'desk-1', '{}');`;

const keyedTables = ['paired_devices', 'sessions', 'session_live_status', 'conversation_turns', 'conversation_events',
  'permissions', 'agent_status', 'agent_usage', 'sub_agents', 'device_projects', 'project_preferences', 'user_settings',
  'remote_commands', 'remote_response_chunks', 'push_requests'];

async function rowsOf(client) {
  const tables = {};
  for (const table of keyedTables) {
    const { rows } = await client.query(`select to_jsonb(t) as row from public.${table} as t order by to_jsonb(t) - 'row_key'`);
    tables[table] = rows.map((row) => row.row);
  }
  return tables;
}

const withoutRowKey = (tables) => Object.fromEntries(Object.entries(tables)
  .map(([table, rows]) => [table, rows.map(({ row_key: _, ...row }) => row)]));

test('the row keys come to a database holding today\'s rows, twice over, and every row stays', async () => {
  await admin.query('create database today');
  const today = await cluster.connect(undefined, 'today');
  try {
    await today.query(hostedGrants);
    await loadMigrations(today, undefined, (name) => name < '20260101001100');
    await today.query(todaysRows);
    const before = await rowsOf(today);

    await loadMigrations(today);
    const after = await rowsOf(today);
    assert.deepEqual(withoutRowKey(after), before);
    const keys = Object.values(after).flat().map((row) => row.row_key);
    assert.equal(new Set(keys).size, keys.length);
    assert.ok(keys.every((key) => /^[0-9a-f-]{36}$/.test(key)));

    await loadMigrations(today);
    assert.deepEqual(await rowsOf(today), after);
    // The chunk still hangs off its command, and keys still refuse a second row.
    await assert.rejects(today.query(`delete from public.remote_commands where id = 'c-1';
      insert into public.remote_response_chunks (command_id, chunk_index, event_type, user_id, device_id)
        values ('c-1', 1, 'text', 'acct-a', 'desk-1')`), /foreign key/);
    await assert.rejects(today.query(`insert into public.sessions (session_id, user_id, device_id, agent_type, state)
      values ('s-1', 'acct-a', 'desk-2', 'Claude', 'idle')`), /sessions_account_key/);
  } finally {
    await today.end();
  }
});
