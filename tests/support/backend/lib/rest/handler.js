// /rest/v1: tables and remote procedures of the exposed schema, each request run as its caller.
import { identityOf, headerObject } from '../auth.js';
import { inRequestContext } from '../context.js';
import { ApiError, fromDatabaseError } from '../errors.js';
import {
  parseColumnList, parseCount, parseFilters, parseOrder, parsePrefer, parseSelect,
} from './parse.js';
import {
  Parameters, deleteStatement, functionCall, insertStatement, quote, readStatement, tableSource,
  updateStatement,
} from './statements.js';

const jsonType = 'application/json; charset=utf-8';
const objectType = 'application/vnd.pgrst.object+json; charset=utf-8';

function invalidBody(message = 'Empty or invalid json') {
  return new ApiError(400, 'PGRST102', message);
}

function parseBody(text) {
  if (text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    throw invalidBody();
  }
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function requireColumns(table, columns) {
  for (const column of columns) {
    if (!table.columns.has(column)) {
      throw new ApiError(400, 'PGRST204', `Could not find the '${column}' column of '${table.name}' in the schema cache`);
    }
  }
  return columns;
}

const sameKeys = (a, b) => a.length === b.length && a.every((key) => b.includes(key));

// The columns a write names: the columns parameter, else the keys every object shares.
function writtenColumns(table, rows, url) {
  const listed = parseColumnList(url.searchParams.get('columns'), 'columns');
  if (listed) return requireColumns(table, listed);
  const keys = Object.keys(rows[0] ?? {});
  if (!rows.every((row) => sameKeys(Object.keys(row), keys))) throw invalidBody('All object keys must match');
  return requireColumns(table, keys);
}

function singleObject(body, rows) {
  if (rows !== 1) {
    throw new ApiError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned',
      { details: `The result contains ${rows} rows` });
  }
  return JSON.stringify(JSON.parse(body)[0]);
}

class RestRequest {
  constructor(req, url, body) {
    this.method = req.method;
    this.url = url;
    this.body = body;
    this.prefer = parsePrefer(req.headers.prefer);
    this.single = (req.headers.accept ?? '').includes('application/vnd.pgrst.object+json');
    this.representation = this.prefer.return === 'representation';
  }

  select(tableName) {
    return parseSelect(this.url.searchParams.get('select'), tableName);
  }

  paging() {
    return { limit: parseCount(this.url.searchParams.get('limit'), 'limit'),
      offset: parseCount(this.url.searchParams.get('offset'), 'offset') };
  }

  // Rows as JSON text, or the one object a single-object request asked for.
  answer(status, { body, rows }, headers = {}) {
    if (this.single) return { status, body: singleObject(body, rows), headers: { 'content-type': objectType, ...headers } };
    return { status, body, headers: { 'content-type': jsonType, ...headers } };
  }
}

async function read(client, request, statementInput, params = new Parameters()) {
  const { limit, offset } = request.paging();
  const statement = readStatement({ ...statementInput, limit, offset }, params);
  const result = (await client.query(statement.rows, params.values)).rows[0];
  const total = request.prefer.count === 'exact' ? (await client.query(statement.total, params.values)).rows[0].total : '*';
  const first = offset ?? 0;
  const range = result.rows === 0 ? `*/${total}` : `${first}-${first + result.rows - 1}/${total}`;
  return request.answer(200, result, { 'content-range': range });
}

async function write(client, request, statement, params, status) {
  if (!request.representation) {
    await client.query(statement, params.values);
    return { status: status === 201 ? 201 : 204, body: null, headers: {} };
  }
  return request.answer(status, (await client.query(statement, params.values)).rows[0]);
}

const filtersOf = (request) => parseFilters(request.url.searchParams);
const orderOf = (request) => parseOrder(request.url.searchParams.get('order'));
const returnedOf = (request, table) => (request.representation ? request.select(table.name) : null);

function readTable(client, request, table) {
  return read(client, request, { ...tableSource(table.name), select: request.select(table.name),
    filters: filtersOf(request), order: orderOf(request) });
}

// The conflict target of an upsert: on_conflict, else the primary key; none for a plain insert.
function conflictOf(request, table) {
  const { resolution } = request.prefer;
  if (resolution !== 'merge-duplicates' && resolution !== 'ignore-duplicates') return null;
  return { columns: parseColumnList(request.url.searchParams.get('on_conflict'), 'on_conflict') ?? table.primaryKey,
    ignore: resolution === 'ignore-duplicates' };
}

function insertRows(client, request, table) {
  const body = parseBody(request.body);
  const rows = Array.isArray(body) ? body : [body];
  if (!rows.every(isObject)) throw invalidBody();
  if (rows.length === 0) return request.representation ? request.answer(201, { body: '[]', rows: 0 }) : { status: 201 };
  const params = new Parameters();
  const statement = insertStatement({ table: table.name, columns: writtenColumns(table, rows, request.url),
    conflict: conflictOf(request, table), returned: returnedOf(request, table) }, rows, params);
  return write(client, request, statement, params, 201);
}

function updateRows(client, request, table) {
  const body = parseBody(request.body);
  if (!isObject(body)) throw invalidBody();
  const columns = requireColumns(table, Object.keys(body));
  if (columns.length === 0) return request.representation ? request.answer(200, { body: '[]', rows: 0 }) : { status: 204 };
  const params = new Parameters();
  const statement = updateStatement({ table: table.name, columns, filters: filtersOf(request),
    returned: returnedOf(request, table) }, body, params);
  return write(client, request, statement, params, 200);
}

function deleteRows(client, request, table) {
  const params = new Parameters();
  const statement = deleteStatement({ table: table.name, filters: filtersOf(request),
    returned: returnedOf(request, table) }, params);
  return write(client, request, statement, params, 200);
}

const tableMethods = { GET: readTable, HEAD: readTable, POST: insertRows, PATCH: updateRows, DELETE: deleteRows };

function tableRequest(client, request, table) {
  const method = tableMethods[request.method];
  if (!method) throw new ApiError(405, 'PGRST117', `Unsupported HTTP method: ${request.method}`);
  return method(client, request, table);
}

async function functionRequest(client, request, schema, name) {
  if (request.method !== 'POST') throw new ApiError(405, 'PGRST101', 'Only POST calls of functions are served by this stand-in');
  const args = parseBody(request.body) ?? {};
  if (!isObject(args)) throw invalidBody();
  const keys = Object.keys(args);
  const fn = schema.functionFor(name, keys);
  if (!fn) {
    throw new ApiError(404, 'PGRST202',
      `Could not find the function public.${name}(${[...keys].sort().join(', ')}) in the schema cache`);
  }
  const params = new Parameters();
  const { call, from } = functionCall(fn, args, params);
  if (fn.returnsSet) {
    const source = `${from ? `${from} cross join lateral ` : ''}${call} as ${quote(fn.name)}`;
    return read(client, request, { source, relation: quote(fn.name), select: request.select(fn.name),
      filters: filtersOf(request), order: orderOf(request) }, params);
  }
  const fromClause = from ? ` from ${from}` : '';
  if (fn.returnsVoid) {
    await client.query(`select ${call}${fromClause}`, params.values);
    return { status: 204, body: null, headers: {} };
  }
  const { body } = (await client.query(`select to_jsonb(${call})::text as body${fromClause}`, params.values)).rows[0];
  return { status: 200, body, headers: { 'content-type': jsonType } };
}

export function restHandler({ pool, schema, secret }) {
  return async (req, url, resource, body) => {
    const identity = identityOf({ apikey: req.headers.apikey ?? url.searchParams.get('apikey'),
      authorization: req.headers.authorization }, secret);
    url.searchParams.delete('apikey');
    const request = new RestRequest(req, url, body);
    const functionName = /^rpc\/([A-Za-z_]\w*)$/.exec(resource)?.[1];
    const table = schema.tables.get(resource);
    if (!functionName && !table) {
      throw new ApiError(404, 'PGRST205', `Could not find the table 'public.${resource}' in the schema cache`);
    }
    const context = { ...identity, headers: headerObject(req.headers), method: req.method, path: url.pathname };
    try {
      return await inRequestContext(pool, context, (client) => (functionName
        ? functionRequest(client, request, schema, functionName)
        : tableRequest(client, request, table)));
    } catch (error) {
      throw fromDatabaseError(error, identity.role);
    }
  };
}
