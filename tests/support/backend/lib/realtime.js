// /realtime/v1/websocket: Phoenix channels carrying postgres_changes. Each change reaches a
// subscriber only when the subscriber's role and claims may read the row, checked by the
// table's own access rules in the database.
import { WebSocketServer } from 'ws';
import { inRequestContext } from './context.js';
import { TokenError, verifyToken } from './jwt.js';
import { quote } from './rest/statements.js';

const changeEvents = new Set(['*', 'INSERT', 'UPDATE', 'DELETE']);
const allowedRoles = new Set(['anon', 'authenticated', 'service_role']);
const filterOperators = { eq: '=', neq: '<>', lt: '<', lte: '<=', gt: '>', gte: '>=' };

// Protocol 1.0.0 sends objects, 2.0.0 arrays of [join_ref, ref, topic, event, payload].
const serializers = {
  '1.0.0': {
    decode: (text) => JSON.parse(text),
    encode: (message) => JSON.stringify(message),
  },
  '2.0.0': {
    decode: (text) => {
      const [join_ref, ref, topic, event, payload] = JSON.parse(text);
      return { join_ref, ref, topic, event, payload };
    },
    encode: ({ join_ref, ref, topic, event, payload }) => JSON.stringify([join_ref ?? null, ref ?? null, topic, event, payload]),
  },
};

class JoinError extends Error {}

function parseChangeFilter(text, table) {
  if (text === undefined || text === null || text === '') return null;
  const match = /^([A-Za-z_]\w*)=(eq|neq|lt|lte|gt|gte|in)\.(.*)$/s.exec(text);
  if (!match || !table.columns.has(match[1])) throw new JoinError(`invalid filter "${text}" for table ${table.name}`);
  const [, column, op, operand] = match;
  if (op !== 'in') return { column, op, value: operand };
  if (!operand.startsWith('(') || !operand.endsWith(')')) throw new JoinError(`invalid filter "${text}"`);
  return { column, op, value: operand.slice(1, -1).split(',').map((item) => item.trim()) };
}

export class RealtimeServer {
  #pool;
  #schema;
  #secret;
  #policies;
  #sockets = new WebSocketServer({ noServer: true });
  #channels = new Set();
  #nextBindingId = 1;
  #visibility = new Map();

  constructor({ pool, schema, secret, policies }) {
    this.#pool = pool;
    this.#schema = schema;
    this.#secret = secret;
    this.#policies = policies;
  }

  // Upgrades a request for /realtime/v1/websocket; the project key is required, as hosted.
  upgrade(req, socket, head, url) {
    const vsn = url.searchParams.get('vsn') ?? '1.0.0';
    let keyClaims;
    try {
      keyClaims = verifyToken(url.searchParams.get('apikey') ?? req.headers.apikey, this.#secret);
    } catch {
      socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n');
      return;
    }
    if (!serializers[vsn]) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      return;
    }
    this.#sockets.handleUpgrade(req, socket, head, (ws) => this.#serve(ws, serializers[vsn], keyClaims));
  }

  close() {
    for (const client of this.#sockets.clients) client.terminate();
    this.#sockets.close();
  }

  #serve(ws, serializer, keyClaims) {
    const joined = new Map();
    const send = (message) => {
      if (ws.readyState === ws.OPEN) ws.send(serializer.encode(message));
    };
    const reply = (message, status, response = {}) => send({ topic: message.topic, event: 'phx_reply',
      payload: { status, response }, ref: message.ref ?? null, join_ref: message.join_ref ?? null });
    const leave = (topic) => {
      this.#channels.delete(joined.get(topic));
      joined.delete(topic);
    };
    ws.on('message', (data, isBinary) => {
      let message;
      try {
        message = serializer.decode(isBinary ? '' : data.toString());
      } catch {
        return;
      }
      if (typeof message?.topic !== 'string' || typeof message?.event !== 'string') return;
      try {
        this.#handle(message, { joined, keyClaims, send, reply, leave });
      } catch (error) {
        if (!(error instanceof JoinError)) process.stderr.write(`stand-in: realtime message failed: ${error.stack}\n`);
        reply(message, 'error', { reason: error.message });
      }
    });
    ws.on('close', () => {
      for (const topic of [...joined.keys()]) leave(topic);
    });
  }

  #handle(message, { joined, keyClaims, send, reply, leave }) {
    const { topic, event } = message;
    if (topic === 'phoenix') {
      reply(message, 'ok');
      return;
    }
    if (event === 'phx_join') {
      if (joined.has(topic)) leave(topic);
      const channel = this.#join(message, keyClaims, send);
      joined.set(topic, channel);
      reply(message, 'ok', { postgres_changes: channel.bindings.map(({ id, event: kind, table, filterText }) => (
        { id, event: kind, schema: 'public', table: table.name, ...(filterText ? { filter: filterText } : {}) })) });
      send({ topic, event: 'system', ref: null, join_ref: channel.joinRef,
        payload: { channel: topic.replace(/^realtime:/, ''), extension: 'postgres_changes',
          message: 'Subscribed to PostgreSQL', status: 'ok' } });
      return;
    }
    if (!joined.has(topic)) throw new JoinError('unmatched topic');
    if (event === 'phx_leave') {
      leave(topic);
      reply(message, 'ok');
      send({ topic, event: 'phx_close', payload: {}, ref: message.ref ?? null, join_ref: message.join_ref ?? null });
    } else if (event === 'access_token') {
      try {
        Object.assign(joined.get(topic), this.#identity(message.payload?.access_token, keyClaims));
      } catch (error) {
        leave(topic);
        throw error;
      }
      reply(message, 'ok');
    } else {
      reply(message, 'ok');
    }
  }

  #identity(token, keyClaims) {
    let claims = keyClaims;
    if (token) {
      try {
        claims = verifyToken(token, this.#secret);
      } catch (error) {
        if (error instanceof TokenError) throw new JoinError(error.message);
        throw error;
      }
    }
    const role = claims.role ?? 'anon';
    if (!allowedRoles.has(role)) throw new JoinError(`role "${role}" is not allowed`);
    return { role, claims };
  }

  #join(message, keyClaims, send) {
    if (!message.topic.startsWith('realtime:')) throw new JoinError('unmatched topic');
    const identity = this.#identity(message.payload?.access_token, keyClaims);
    const configs = message.payload?.config?.postgres_changes ?? [];
    if (!Array.isArray(configs)) throw new JoinError('postgres_changes must be a list');
    const bindings = configs.map((config) => {
      const event = String(config?.event ?? '').toUpperCase();
      const table = this.#schema.tables.get(config?.table);
      if (!changeEvents.has(event)) throw new JoinError(`unknown event "${config?.event}"`);
      if (config?.schema !== 'public' || !table) {
        throw new JoinError(`no table ${config?.schema}.${config?.table} can be followed`);
      }
      return { id: this.#nextBindingId++, event, table, filterText: config.filter || null,
        filter: parseChangeFilter(config.filter, table) };
    });
    const channel = { topic: message.topic, joinRef: message.join_ref ?? message.ref ?? null, send, bindings, ...identity };
    this.#channels.add(channel);
    return channel;
  }

  followedTables() {
    return new Set([...this.#channels].flatMap((channel) => channel.bindings.map((binding) => binding.table.name)));
  }

  // Sends each change to the channels whose bindings match it and whose caller may read the row.
  async deliver(changes) {
    const matches = changes.map(() => new Map());
    const tables = new Set(changes.map((change) => change.table_name));
    for (const tableName of tables) {
      const table = this.#schema.tables.get(tableName);
      const indexes = changes.flatMap((change, index) => (change.table_name === tableName ? [index] : []));
      const groups = new Map();
      for (const channel of this.#channels) {
        if (!channel.bindings.some((binding) => binding.table === table)) continue;
        const key = `${channel.role}\n${JSON.stringify(channel.claims)}`;
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(channel);
      }
      for (const channels of groups.values()) {
        await this.#matchGroup(table, channels, indexes.map((index) => changes[index]), (position, channel, id) => {
          const found = matches[indexes[position]];
          if (!found.has(channel)) found.set(channel, []);
          found.get(channel).push(id);
        });
      }
    }
    changes.forEach((change, index) => {
      const table = this.#schema.tables.get(change.table_name);
      for (const [channel, ids] of matches[index]) {
        channel.send({ topic: channel.topic, event: 'postgres_changes', ref: null, join_ref: channel.joinRef,
          payload: { ids, data: this.#payload(table, change) } });
      }
    });
  }

  async #matchGroup(table, channels, changes, onMatch) {
    const { role, claims } = channels[0];
    const visibility = await this.#visibilityOf(table, role);
    const filters = [...new Set(channels.flatMap((channel) => channel.bindings)
      .filter((binding) => binding.table === table && binding.filter).map((binding) => binding.filter))];
    const params = [JSON.stringify(changes.map((change) => (change.type === 'DELETE' ? change.old_record : change.record)))];
    const filterColumns = filters.map((filter, index) => {
      params.push(filter.value);
      const column = `_c.${quote(filter.column)}`;
      const test = filter.op === 'in' ? `${column} = any($${params.length})` : `${column} ${filterOperators[filter.op]} $${params.length}`;
      return `coalesce(${test}, false) as f${index}`;
    });
    const sql = `select coalesce(${visibility}, false) as visible${filterColumns.map((c) => `, ${c}`).join('')} `
      + `from jsonb_populate_recordset(null::"public".${quote(table.name)}, $1::jsonb) with ordinality as _c order by ordinality`;
    const { rows } = await inRequestContext(this.#pool, { role, claims, method: 'GET', path: '/realtime/v1' },
      (client) => client.query(sql, params));
    rows.forEach((row, position) => {
      if (!row.visible) return;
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
    if (!this.#visibility.has(key)) this.#visibility.set(key, await this.#policies(table, role));
    return this.#visibility.get(key);
  }

  #payload(table, change) {
    const data = { schema: 'public', table: table.name, commit_timestamp: change.commit_timestamp.toISOString(),
      type: change.type, columns: [...table.columns].map(([name, type]) => ({ name, type })), errors: null };
    if (change.type !== 'DELETE') data.record = change.record;
    if (change.type !== 'INSERT') {
      // Without full replica identity only the key of the old row is known.
      data.old_record = table.fullIdentity ? change.old_record
        : Object.fromEntries(table.primaryKey.map((column) => [column, change.old_record[column]]));
    }
    return data;
  }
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
