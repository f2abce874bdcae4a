// The query language of the hosted REST interface: select lists, filters, ordering, paging,
// the columns and on_conflict parameters and the Prefer header.
import { ApiError, parseError } from '../errors.js';

const identifier = /^[A-Za-z_][A-Za-z0-9_]*$/;
const typeName = /^[A-Za-z_][A-Za-z0-9_ ]*(\[\])?$/;
const aggregates = new Set(['count', 'sum', 'avg', 'max', 'min']);
export const reservedParameters = new Set(['select', 'order', 'limit', 'offset', 'columns', 'on_conflict']);
export const comparisons = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'like', ilike: 'ilike' };

function requireIdentifier(name, what) {
  if (!identifier.test(name)) throw parseError(`failed to parse ${what}`, `unexpected "${name}"`);
  return name;
}

// Splits on commas that are outside parentheses and double quotes.
function splitList(text) {
  const items = [];
  let depth = 0;
  let quoted = false;
  let current = '';
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i];
    if (quoted && ch === '\\' && i + 1 < text.length) {
      current += ch + text[i + 1];
      i += 1;
      continue;
    }
    if (ch === '"') quoted = !quoted;
    else if (!quoted && ch === '(') depth += 1;
    else if (!quoted && ch === ')') depth -= 1;
    if (ch === ',' && depth === 0 && !quoted) {
      items.push(current);
      current = '';
    } else {
      current += ch;
    }
  }
  items.push(current);
  return items;
}

function unquote(text) {
  const trimmed = text.trim();
  if (trimmed.length >= 2 && trimmed.startsWith('"') && trimmed.endsWith('"')) {
    return trimmed.slice(1, -1).replace(/\\(.)/g, '$1');
  }
  return trimmed;
}

function aggregateRefused() {
  return new ApiError(400, 'PGRST123', 'Use of aggregate functions is not allowed');
}

function parseSelectItem(text, table) {
  if (text === '*') return { star: true };
  const call = /^(?:[A-Za-z_]\w*:)?([A-Za-z_]\w*)!?\w*\((.*)\)$/.exec(text);
  if (call) {
    if (aggregates.has(call[1].toLowerCase())) throw aggregateRefused();
    throw new ApiError(400, 'PGRST200', `Could not find a relationship between '${table}' and '${call[1]}' in the schema cache`);
  }
  if (/\.(count|sum|avg|max|min)\(\)/i.test(text)) throw aggregateRefused();
  const [, alias, rest] = /^(?:([A-Za-z_]\w*):)?(.*)$/.exec(text);
  const [column, cast] = rest.split('::');
  if (cast !== undefined && !typeName.test(cast)) throw parseError('failed to parse select parameter', `unexpected cast "${cast}"`);
  return { column: requireIdentifier(column, 'select parameter'), alias: alias ?? column, cast };
}

export function parseSelect(text, table) {
  if (text === null || text.trim() === '') return [{ star: true }];
  return splitList(text).map((item) => parseSelectItem(item.trim(), table));
}

export function parseFilter(column, text) {
  if (column === 'or' || column === 'and' || column === 'not.or' || column === 'not.and') {
    throw parseError('logic trees (or/and) are not served by this stand-in');
  }
  requireIdentifier(column, 'filter');
  const match = /^(not\.)?([a-z]+)\.(.*)$/s.exec(text);
  if (!match) throw parseError(`failed to parse filter (${text})`);
  const [, not, op, operand] = match;
  const filter = { column, negated: Boolean(not), op, value: operand };
  if (op === 'in') {
    if (!operand.startsWith('(') || !operand.endsWith(')')) throw parseError(`failed to parse filter (${text})`);
    filter.value = operand.length === 2 ? [] : splitList(operand.slice(1, -1)).map(unquote);
  } else if (op === 'is') {
    filter.value = operand.toLowerCase();
    if (!['null', 'true', 'false', 'unknown'].includes(filter.value)) throw parseError(`failed to parse filter (${text})`);
  } else if (!(op in comparisons)) {
    throw parseError(`failed to parse filter (${text})`, `unknown operator "${op}"`);
  }
  return filter;
}

export function parseFilters(searchParams) {
  const filters = [];
  for (const [key, value] of searchParams) {
    if (!reservedParameters.has(key)) filters.push(parseFilter(key, value));
  }
  return filters;
}

export function parseOrder(text) {
  if (text === null || text === '') return [];
  return text.split(',').map((term) => {
    const [column, ...modifiers] = term.trim().split('.');
    const order = { column: requireIdentifier(column, 'order parameter'), direction: 'asc', nulls: null };
    for (const modifier of modifiers) {
      if (modifier === 'asc' || modifier === 'desc') order.direction = modifier;
      else if (modifier === 'nullsfirst') order.nulls = 'first';
      else if (modifier === 'nullslast') order.nulls = 'last';
      else throw parseError('failed to parse order parameter', `unexpected "${modifier}"`);
    }
    return order;
  });
}

export function parseCount(text, name) {
  if (text === null) return null;
  if (!/^\d+$/.test(text)) throw parseError(`failed to parse ${name} parameter (${text})`);
  return Number(text);
}

export function parseColumnList(text, name) {
  if (text === null) return null;
  return splitList(text).map((item) => requireIdentifier(unquote(item), `${name} parameter`));
}

// Prefer: return=representation, resolution=merge-duplicates, count=exact, tx=rollback, ...
export function parsePrefer(header) {
  const prefer = {};
  for (const item of (header ?? '').split(',')) {
    const [key, value] = item.trim().split('=');
    if (key && value) prefer[key] = value;
  }
  return prefer;
}
