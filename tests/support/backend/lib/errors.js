// Error answers in the hosted REST interface's JSON form.
export class ApiError extends Error {
  constructor(status, code, message, { details = null, hint = null, headers = {} } = {}) {
    super(message);
    this.status = status;
    this.body = { code, details, hint, message };
    this.headers = headers;
  }
}

export const parseError = (message, details = null) => new ApiError(400, 'PGRST100', message, { details });

// HTTP status of a database error by SQLSTATE, first match wins, as the hosted REST interface maps it.
const statusByCode = [
  ['23503', 409], ['23505', 409], ['25006', 405], ['42883', 404], ['42P01', 404], ['42P17', 500],
  ['P0001', 400], ['08', 503], ['53', 503], ['0L', 403], ['0P', 403], ['28', 403],
  ['09', 500], ['25', 500], ['2D', 500], ['38', 500], ['39', 500], ['3B', 500], ['40', 500], ['54', 500],
  ['55', 500], ['57', 500], ['58', 500], ['F0', 500], ['HV', 500], ['P0', 500], ['XX', 500],
];

function statusOf(code, role) {
  if (/^PT\d{3}$/.test(code)) return Number(code.slice(2));
  if (code === '42501') return role === 'anon' ? 401 : 403;
  return statusByCode.find(([prefix]) => code.startsWith(prefix))?.[1] ?? 400;
}

export function fromDatabaseError(error, role) {
  if (error instanceof ApiError) return error;
  if (typeof error?.code !== 'string') return new ApiError(500, 'PGRST000', error?.message ?? String(error));
  return new ApiError(statusOf(error.code, role), error.code, error.message,
    { details: error.detail ?? null, hint: error.hint ?? null });
}
