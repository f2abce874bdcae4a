// What the REST and realtime interfaces know of the exposed schema: its tables with their
// columns and keys, its functions with their arguments, and the tables published for realtime.
export const exposedSchema = 'public';
export const realtimePublication = 'supabase_realtime';

const tablesQuery = `
  select c.relname as name, c.relrowsecurity as rls, c.relreplident as identity,
    coalesce(json_agg(json_build_object('name', a.attname, 'type', t.typname) order by a.attnum)
      filter (where a.attnum > 0), '[]') as columns,
    coalesce((select json_agg(k.attname order by array_position(i.indkey::int2[], k.attnum))
      from pg_index i join pg_attribute k on k.attrelid = i.indrelid and k.attnum = any(i.indkey)
      where i.indrelid = c.oid and i.indisprimary), '[]') as primary_key,
    coalesce((select json_agg(k.attname order by array_position(i.indkey::int2[], k.attnum))
      from pg_index i join pg_attribute k on k.attrelid = i.indrelid and k.attnum = any(i.indkey)
      where i.indrelid = c.oid and i.indisreplident), null) as identity_index,
    exists (select from pg_publication_tables p
      where p.pubname = $2 and p.schemaname = n.nspname and p.tablename = c.relname) as published
  from pg_class c
  join pg_namespace n on n.oid = c.relnamespace
  join pg_attribute a on a.attrelid = c.oid and not a.attisdropped
  join pg_type t on t.oid = a.atttypid
  where n.nspname = $1 and c.relkind in ('r', 'p', 'v', 'm')
  group by c.oid, c.relname, c.relrowsecurity, c.relreplident, n.nspname`;

const functionsQuery = `
  select p.proname as name, p.proretset as returns_set, p.prorettype = 'void'::regtype as returns_void,
    p.pronargs as arg_count, p.pronargdefaults as default_count,
    coalesce(p.proargnames, '{}') as arg_names, coalesce(p.proargmodes::text[], '{}') as arg_modes,
    array(select format_type(x, null) from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) as x)
      as arg_types
  from pg_proc p join pg_namespace n on n.oid = p.pronamespace
  where n.nspname = $1 and p.prokind = 'f'`;

function inputArguments(row) {
  const inputs = [];
  row.arg_types.forEach((type, index) => {
    const mode = row.arg_modes[index] ?? 'i';
    if (mode === 'i' || mode === 'b' || mode === 'v') inputs.push({ name: row.arg_names[index] ?? '', type });
  });
  inputs.forEach((arg, index) => { arg.hasDefault = index >= row.arg_count - row.default_count; });
  return inputs;
}

export class SchemaCache {
  constructor(tables, functions) {
    this.tables = tables;
    this.functions = functions;
  }

  static async load(client) {
    const tables = new Map();
    for (const row of (await client.query(tablesQuery, [exposedSchema, realtimePublication])).rows) {
      tables.set(row.name, {
        name: row.name,
        rowSecurity: row.rls,
        fullIdentity: row.identity === 'f',
        columns: new Map(row.columns.map((column) => [column.name, column.type])),
        primaryKey: row.primary_key,
        // The columns a delete or update names its old row by: the replica identity's index, else the primary key.
        identityKey: row.identity === 'i' && row.identity_index ? row.identity_index : row.primary_key,
        published: row.published,
      });
    }
    const functions = new Map();
    for (const row of (await client.query(functionsQuery, [exposedSchema])).rows) {
      const overloads = functions.get(row.name) ?? [];
      overloads.push({ name: row.name, returnsSet: row.returns_set, returnsVoid: row.returns_void,
        args: inputArguments(row) });
      functions.set(row.name, overloads);
    }
    return new SchemaCache(tables, functions);
  }

  // The overload whose arguments are exactly named by the given keys, defaults aside.
  functionFor(name, keys) {
    return (this.functions.get(name) ?? []).find((fn) =>
      keys.every((key) => fn.args.some((arg) => arg.name === key))
      && fn.args.every((arg) => arg.hasDefault || keys.includes(arg.name)));
  }
}
