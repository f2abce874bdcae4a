// /realtime/v1/websocket: Phoenix channels carrying postgres_changes, in protocol 1.0.0 or 2.0.0.
import { WebSocketServer } from 'ws';
import { TokenError, verifyToken } from '../jwt.js';
import { ChangeDelivery } from './delivery.js';

const changeEvents = new Set(['*', 'INSERT', 'UPDATE', 'DELETE']);
const allowedRoles = new Set(['anon', 'authenticated', 'service_role']);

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
  #schema;
  #secret;
  #delivery;
  #sockets = new WebSocketServer({ noServer: true });
  #channels = new Set();
  #nextBindingId = 1;

  constructor({ pool, schema, secret, accessRule }) {
    this.#schema = schema;
    this.#secret = secret;
    this.#delivery = new ChangeDelivery({ pool, schema, accessRule });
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
    this.dropConnections();
    this.#sockets.close();
  }

  // Cuts every realtime connection without a goodbye, as a network failure would.
  dropConnections() {
    for (const client of this.#sockets.clients) client.terminate();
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

  deliver(changes) {
    return this.#delivery.deliver(changes, this.#channels);
  }
}
