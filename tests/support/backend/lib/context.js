// Runs database work in one transaction as the caller's role, with the caller's claims and
// request headers set where the access rules read them.
export async function inRequestContext(pool, { role, claims, headers = {}, method = 'POST', path = '/' }, work) {
  const client = await pool.connect();
  const literal = (value) => client.escapeLiteral(value);
  try {
    // One round trip opens the transaction and sets the caller.
    await client.query(`begin; select set_config('role', ${literal(role)}, true),
      set_config('request.jwt.claims', ${literal(JSON.stringify(claims))}, true),
      set_config('request.headers', ${literal(JSON.stringify(headers))}, true),
      set_config('request.method', ${literal(method)}, true), set_config('request.path', ${literal(path)}, true)`);
    const result = await work(client);
    await client.query('commit');
    return result;
  } catch (error) {
    await client.query('rollback').catch(() => {});
    throw error;
  } finally {
    client.release();
  }
}
