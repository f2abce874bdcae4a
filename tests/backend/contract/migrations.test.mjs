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
const hostedDefaults = `
  create role anon nologin noinherit;
  create role authenticated nologin noinherit;
  create role service_role nologin noinherit bypassrls;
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
  await admin.query(hostedDefaults);
  await loadMigrations(admin);
  const first = await schemaDump();
  await loadMigrations(admin);
  assert.equal(await schemaDump(), first);
});

test('the public key can reach no table but pairing requests, and no function but the expiry and the withdrawal', async () => {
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
  assert.deepEqual(functions.map((row) => row.proname), ['expire_stale_pending_pairings', 'withdraw_pairing_request']);
});

test('every published table can take updates and deletes', async () => {
  const { rows } = await admin.query(`select t.tablename from pg_publication_tables t
    join pg_class c on c.relname = t.tablename join pg_namespace n on n.oid = c.relnamespace and n.nspname = t.schemaname
    where t.pubname = 'supabase_realtime' and c.relreplident <> 'f'
      and not exists (select from pg_index i where i.indrelid = c.oid and i.indisprimary)`);
  assert.deepEqual(rows, []);
});
