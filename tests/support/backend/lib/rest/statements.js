// SQL for each kind of REST request. Names come from the schema cache or pass the parser's
// identifier check; values always travel as parameters.
import { comparisons } from './parse.js';

export const quote = (name) => `"${name.replaceAll('"', '""')}"`;
const qualified = (name) => `"public".${quote(name)}`;

export class Parameters {
  values = [];

  add(value) {
    this.values.push(value);
    return `$${this.values.length}`;
  }
}

export function selectList(items, relation) {
  return items.map((item) => {
    if (item.star) return `${relation}.*`;
    const column = `${relation}.${quote(item.column)}`;
    return `${item.cast ? `(${column})::${item.cast}` : column} as ${quote(item.alias)}`;
  }).join(', ');
}

export function whereClause(filters, relation, params) {
  if (filters.length === 0) return '';
  const conditions = filters.map((filter) => {
    const column = `${relation}.${quote(filter.column)}`;
    let condition;
    if (filter.op === 'in') condition = `${column} = any(${params.add(filter.value)})`;
    else if (filter.op === 'is') condition = `${column} is ${filter.value}`;
    else if (filter.op === 'like' || filter.op === 'ilike') {
      condition = `${column} ${filter.op} ${params.add(filter.value.replaceAll('*', '%'))}`;
    } else condition = `${column} ${comparisons[filter.op]} ${params.add(filter.value)}`;
    return filter.negated ? `not (${condition})` : condition;
  });
  return ` where ${conditions.join(' and ')}`;
}

function orderClause(order, relation) {
  if (order.length === 0) return '';
  return ` order by ${order.map((term) => `${relation}.${quote(term.column)} ${term.direction}`
    + (term.nulls ? ` nulls ${term.nulls}` : '')).join(', ')}`;
}

const pagingClause = ({ limit, offset }) =>
  (limit === null ? '' : ` limit ${limit}`) + (offset === null ? '' : ` offset ${offset}`);

// A read of a table, or of the rows a set-returning function answers (source and relation differ then).
export function readStatement({ source, relation, select, filters, order, limit, offset }, params) {
  const where = whereClause(filters, relation, params);
  const query = `select ${selectList(select, relation)} from ${source}${where}${orderClause(order, relation)}`
    + pagingClause({ limit, offset });
  return {
    rows: `select coalesce(json_agg(_r), '[]')::text as body, count(*)::int as rows from (${query}) as _r`,
    total: `select count(*)::int as total from ${source}${where}`,
  };
}

export const tableSource = (table) => ({ source: `${qualified(table)} as ${quote(table)}`, relation: quote(table) });

function returning(statement, select, relation) {
  if (!select) return statement;
  return `with _w as (${statement} returning ${selectList(select, relation)}) `
    + `select coalesce(json_agg(_w), '[]')::text as body, count(*)::int as rows from _w`;
}

export function insertStatement({ table, columns, conflict, returned }, body, params) {
  const names = columns.map(quote).join(', ');
  let statement = `insert into ${qualified(table)} as ${quote(table)} (${names}) select ${names} `
    + `from jsonb_populate_recordset(null::${qualified(table)}, ${params.add(JSON.stringify(body))}::jsonb)`;
  if (conflict) {
    const updates = columns.filter((column) => !conflict.columns.includes(column));
    statement += ` on conflict (${conflict.columns.map(quote).join(', ')}) `;
    statement += conflict.ignore || updates.length === 0 ? 'do nothing'
      : `do update set ${updates.map((column) => `${quote(column)} = excluded.${quote(column)}`).join(', ')}`;
  }
  return returning(statement, returned, quote(table));
}

export function updateStatement({ table, columns, filters, returned }, body, params) {
  const values = `(select * from jsonb_populate_record(null::${qualified(table)}, ${params.add(JSON.stringify(body))}::jsonb)) as _b`;
  const statement = `update ${qualified(table)} as ${quote(table)} set `
    + `${columns.map((column) => `${quote(column)} = _b.${quote(column)}`).join(', ')} from ${values}`
    + whereClause(filters, quote(table), params);
  return returning(statement, returned, quote(table));
}

export function deleteStatement({ table, filters, returned }, params) {
  return returning(`delete from ${qualified(table)} as ${quote(table)}${whereClause(filters, quote(table), params)}`,
    returned, quote(table));
}

// The call of a function with named arguments read from the JSON body.
export function functionCall(fn, args, params) {
  if (fn.args.length === 0 || Object.keys(args).length === 0) return { call: `${qualified(fn.name)}()`, from: '' };
  const given = fn.args.filter((arg) => arg.name in args);
  const record = `jsonb_to_record(${params.add(JSON.stringify(args))}::jsonb) as _a(`
    + `${given.map((arg) => `${quote(arg.name)} ${arg.type}`).join(', ')})`;
  return {
    call: `${qualified(fn.name)}(${given.map((arg) => `${quote(arg.name)} := _a.${quote(arg.name)}`).join(', ')})`,
    from: record,
  };
}
