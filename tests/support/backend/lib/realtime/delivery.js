// Which subscribers a row change reaches: for an insert or update, those with a matching binding
// whose role and claims may read the row by the table's own grants and access rules, asked of the
// database as that caller. A delete reaches every binding of its table and event, as the hosted
// service sends it: no access rule or filter is asked, and the old row is only its identity key.
import { inRequestContext } from '../context.js';
import { quote } from '../rest/statements.js';

const filterOperators = { eq: '=', neq: '<>', lt: '<', lte: '<=', gt: '>', gte: '>=' };

export class ChangeDelivery {
  #pool;
  #schema;
  #accessRule;
  #visibility = new Map();

  constructor({ pool, schema, accessRule }) {
    this.#pool = pool;
    this.#schema = schema;
    this.#accessRule = accessRule;
  }

  // Sends each change, in order, to the channels it reaches.
  async deliver(changes, channels) {
    const reached = changes.map(() => new Map());
    for (const tableName of new Set(changes.map((change) => change.table_name))) {
      const table = this.#schema.tables.get(tableName);
      const indexes = changes.flatMap((change, index) => (change.table_name === tableName ? [index] : []));
      const reach = (position, channel, id) => {
        const ids = reached[indexes[position]];
        if (!ids.has(channel)) ids.set(channel, []);
        ids.get(channel).push(id);
      };
      const tableChanges = indexes.map((index) => changes[index]);
      for (const callers of this.#callersFollowing(table, channels)) {
        await this.#match(table, callers, tableChanges, reach);
        matchDeletes(table, callers, tableChanges, reach);
      }
    }
    changes.forEach((change, index) => {
      const table = this.#schema.tables.get(change.table_name);
      for (const [channel, ids] of reached[index]) {
        channel.send({ topic: channel.topic, event: 'postgres_changes', ref: null, join_ref: channel.joinRef,
          payload: { ids, data: payload(table, change) } });
      }
    });
  }

  // The channels following a table, grouped by caller, so each caller's access is asked once.
  #callersFollowing(table, channels) {
    const groups = new Map();
    for (const channel of channels) {
      if (!channel.bindings.some((binding) => binding.table === table)) continue;
      const key = `${channel.role}\n${JSON.stringify(channel.claims)}`;
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(channel);
    }
    return groups.values();
  }

  // Asks, in one query as the caller, which rows it may read and which filters each row meets.
  async #match(table, channels, changes, onMatch) {
    const { role, claims } = channels[0];
    const visibility = await this.#visibilityOf(table, role);
    const filters = channels.flatMap((channel) => channel.bindings)
      .filter((binding) => binding.table === table && binding.filter).map((binding) => binding.filter);
    const params = [JSON.stringify(changes.map((change) => change.record ?? change.old_record))];
    const filterColumns = filters.map((filter, index) => {
      params.push(filter.value);
      const column = `_c.${quote(filter.column)}`;
      const test = filter.op === 'in' ? `${column} = any($${params.length})`
        : `${column} ${filterOperators[filter.op]} $${params.length}`;
      return `, coalesce(${test}, false) as f${index}`;
    });
    const sql = `select coalesce(${visibility}, false) as visible${filterColumns.join('')} `
      + `from jsonb_populate_recordset(null::"public".${quote(table.name)}, $1::jsonb) with ordinality as _c order by ordinality`;
    const { rows } = await inRequestContext(this.#pool, { role, claims, method: 'GET', path: '/realtime/v1' },
      (client) => client.query(sql, params));
    rows.forEach((row, position) => {
      if (!row.visible || changes[position].type === 'DELETE') return;
      const type = changes[position].type;
      for (const channel of channels) {
        for (const binding of channel.bindings) {
          if (binding.table !== table || (binding.event !== '*' && binding.event !== type)) continue;
          if (binding.filter && !row[`f${filters.indexOf(binding.filter)}`]) continue;
          onMatch(position, channel, binding.id);
        }
      }
    });
  }

  async #visibilityOf(table, role) {
    const key = `${table.name}\n${role}`;
    if (!this.#visibility.has(key)) this.#visibility.set(key, await this.#accessRule(table, role));
    return this.#visibility.get(key);
  }
}

function matchDeletes(table, channels, changes, onMatch) {
  changes.forEach((change, position) => {
    if (change.type !== 'DELETE') return;
    for (const channel of channels) {
      for (const binding of channel.bindings) {
        if (binding.table === table && (binding.event === '*' || binding.event === 'DELETE')) onMatch(position, channel, binding.id);
      }
    }
  });
}

function payload(table, change) {
  const data = { schema: 'public', table: table.name, commit_timestamp: change.commit_timestamp.toISOString(),
    type: change.type, columns: [...table.columns].map(([name, type]) => ({ name, type })), errors: null };
  if (change.type !== 'DELETE') data.record = change.record;
  if (change.type !== 'INSERT') {
    // Without full replica identity only the old row's identity key is known; with it, a table
    // under access rules still shows no more than its primary key.
    const key = table.fullIdentity ? table.primaryKey : table.identityKey;
    data.old_record = table.fullIdentity && !table.rowSecurity ? change.old_record
      : Object.fromEntries(key.map((column) => [column, change.old_record[column]]));
  }
  return data;
}

// The expression that says whether a role may read a row of a table, from its grants and policies.
export async function readAccessRule(client, table, role) {
  const { rows: [grant] } = await client.query(`select has_table_privilege($1, $2, 'SELECT') as allowed,
    (select rolbypassrls from pg_roles where rolname = $1) as bypass`, [role, `"public".${quote(table.name)}`]);
  if (!grant.allowed) return 'false';
  if (!table.rowSecurity || grant.bypass) return 'true';
  const { rows } = await client.query(`select permissive, qual from pg_policies
    where schemaname = 'public' and tablename = $1 and cmd in ('SELECT', 'ALL')
      and (roles @> array[$2]::name[] or roles @> array['public']::name[])`, [table.name, role]);
  const permissive = rows.filter((row) => row.permissive === 'PERMISSIVE').map((row) => `(${row.qual ?? 'true'})`);
  const restrictive = rows.filter((row) => row.permissive === 'RESTRICTIVE').map((row) => `(${row.qual ?? 'true'})`);
  if (permissive.length === 0) return 'false';
  return [`(${permissive.join(' or ')})`, ...restrictive].join(' and ');
}
