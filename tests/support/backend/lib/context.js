// Runs database work in one transaction as the caller's role, with the caller's claims and
// request headers set where the access rules read them.
export async function inRequestContext(pool, { role, claims, headers = {}, method = 'POST', path = '/' }, work) {
  const client = await pool.connect();
  try {
    await client.query('begin');
    await client.query(`select set_config('role', $1, true), set_config('request.jwt.claims', $2, true),
      set_config('request.headers', $3, true), set_config('request.method', $4, true),
      set_config('request.path', $5, true)`,
    [role, JSON.stringify(claims), JSON.stringify(headers), method, path]);
    const result = await work(client);
    await client.query(result?.rollback ? 'rollback' : 'commit');
    return result;
  } catch (error) {
    await client.query('rollback').catch(() => {});
    throw error;
  } finally {
    client.release();
  }
}
