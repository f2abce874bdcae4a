-- Roles, extensions and request helpers shared by every later migration.
-- Every migration is safe to run again on a database that already has it.

-- The hosted service creates these roles itself; a plain PostgreSQL needs them for the grants below.
do $$
begin
  if not exists (select from pg_roles where rolname = 'anon') then
    create role anon nologin noinherit;
  end if;
  if not exists (select from pg_roles where rolname = 'authenticated') then
    create role authenticated nologin noinherit;
  end if;
  if not exists (select from pg_roles where rolname = 'service_role') then
    create role service_role nologin noinherit bypassrls;
  end if;
end
$$;

create schema if not exists extensions;
create extension if not exists pgcrypto with schema extensions;

-- Helpers live outside "public" so the REST interface never exposes them.
create schema if not exists vestibrook;
revoke all on schema vestibrook from public;
grant usage on schema vestibrook to anon, authenticated, service_role;

-- New functions must not be callable by anyone until a migration grants them.
alter default privileges in schema public revoke execute on functions from public;
alter default privileges in schema vestibrook revoke execute on functions from public;

create or replace function vestibrook.jwt_claims() returns jsonb
language sql stable set search_path = '' as $$
  select coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb
$$;

-- The device a request speaks for; null for an account (phone) token and for the public key.
create or replace function vestibrook.request_device_id() returns text
language sql stable set search_path = '' as $$
  select vestibrook.jwt_claims() ->> 'device_id'
$$;

-- The account named by a signed-in token, whether it is still valid or not.
create or replace function vestibrook.request_account_id() returns text
language sql stable set search_path = '' as $$
  select case when c ->> 'role' = 'authenticated' then nullif(c ->> 'sub', '') end
  from (select vestibrook.jwt_claims() as c) as claims
$$;

create or replace function vestibrook.request_device_token_id() returns text
language sql stable set search_path = '' as $$
  select vestibrook.jwt_claims() ->> 'device_token_id'
$$;

-- The secret of a pairing request travels in a header, never in the filter alone,
-- so a request can be read only by whoever created it.
create or replace function vestibrook.request_pairing_token() returns text
language sql stable set search_path = '' as $$
  select nullif(current_setting('request.headers', true), '')::jsonb ->> 'x-pairing-token'
$$;

revoke execute on all functions in schema vestibrook from public;
grant execute on function
  vestibrook.jwt_claims(), vestibrook.request_device_id(), vestibrook.request_account_id(),
  vestibrook.request_device_token_id(), vestibrook.request_pairing_token()
  to anon, authenticated, service_role;

-- Device tokens are signed with the project's JWT secret, stored once per project
-- (out of the repository) and readable only by the owner of the signing function.
create table if not exists vestibrook.signing_secret (
  only_row boolean primary key default true check (only_row),
  secret text not null check (length(secret) >= 32)
);
revoke all on vestibrook.signing_secret from public, anon, authenticated, service_role;

create or replace function vestibrook.base64url(data bytea) returns text
language sql immutable set search_path = '' as $$
  select translate(encode(data, 'base64'), E'+/=\n', '-_')
$$;

create or replace function vestibrook.sign_token(claims jsonb) returns text
language plpgsql stable security definer set search_path = '' as $$
declare
  signing_input text := vestibrook.base64url(convert_to('{"alg":"HS256","typ":"JWT"}', 'UTF8'))
    || '.' || vestibrook.base64url(convert_to(claims::text, 'UTF8'));
  key text;
begin
  select s.secret into key from vestibrook.signing_secret as s;
  if key is null then
    raise exception 'no signing secret is configured, so device tokens cannot be issued';
  end if;
  return signing_input || '.' || vestibrook.base64url(
    extensions.hmac(convert_to(signing_input, 'UTF8'), convert_to(key, 'UTF8'), 'sha256'));
end
$$;
revoke execute on function vestibrook.base64url(bytea), vestibrook.sign_token(jsonb) from public;
