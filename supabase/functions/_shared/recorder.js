// Both edge functions record the request they are given for the phone to read. The record is
// written with the caller's own token, so the access rules decide who may record what.

const json = (status, body) => new Response(JSON.stringify(body), {
  status, headers: { 'content-type': 'application/json' },
});

// Answers the request handler of the function with this name; env holds SUPABASE_URL and
// SUPABASE_ANON_KEY, which the hosted runtime provides to every function.
export function recorder(functionName) {
  return async (request, env) => {
    if (request.method !== 'POST') return json(405, { error: 'use POST' });
    let body;
    try {
      body = await request.json();
    } catch {
      return json(400, { error: 'the body is not JSON' });
    }
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return json(400, { error: 'the body must be a JSON object' });
    }
    const recorded = await fetch(`${env.SUPABASE_URL}/rest/v1/rpc/record_function_request`, {
      method: 'POST',
      headers: {
        apikey: env.SUPABASE_ANON_KEY,
        authorization: request.headers.get('authorization') ?? '',
        'content-type': 'application/json',
      },
      body: JSON.stringify({ p_function: functionName, p_body: body }),
    });
    const answer = await recorded.json().catch(() => ({ error: recorded.statusText }));
    return recorded.ok ? json(200, { recorded: answer }) : json(recorded.status, answer);
  };
}
