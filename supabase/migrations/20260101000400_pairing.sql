-- Pairing: the desktop opens a request with the public key, the signed-in phone approves it by
-- its short code, and approval issues the desktop its device token through the request row.

create table if not exists vestibrook.pairing_attempts (
  user_id text not null,
  attempted_at timestamptz not null default now()
);
create index if not exists pairing_attempts_recent on vestibrook.pairing_attempts (user_id, attempted_at);
revoke all on vestibrook.pairing_attempts from public, anon, authenticated, service_role;

create or replace function vestibrook.device_token(p_user_id text, p_device_id text, p_token_id uuid)
returns text language sql stable set search_path = '' as $$
  select vestibrook.sign_token(jsonb_build_object(
    'iss', 'vestibrook', 'aud', 'authenticated', 'role', 'authenticated',
    'sub', p_user_id, 'device_id', p_device_id, 'device_token_id', p_token_id,
    'iat', extract(epoch from now())::bigint,
    'exp', extract(epoch from now() + interval '365 days')::bigint))
$$;
revoke execute on function vestibrook.device_token(text, text, uuid) from public;

create or replace function public.expire_stale_pending_pairings()
returns integer language plpgsql volatile security definer set search_path = '' as $$
declare
  expired integer;
begin
  update public.pairing_requests set status = 'expired'
   where status = 'pending' and expires_at <= now();
  get diagnostics expired = row_count;
  -- A desktop reads its token within seconds of approval; it need not stay readable.
  update public.pairing_requests set device_token = null
   where device_token is not null and approved_at < now() - interval '15 minutes';
  return expired;
end
$$;

create or replace function public.approve_pairing(p_short_code text, p_phone_name text default null)
returns jsonb language plpgsql volatile security definer set search_path = '' as $$
declare
  account constant text := vestibrook.request_user_id();
  claims constant jsonb := vestibrook.jwt_claims();
  approved public.pairing_requests;
  new_token_id constant uuid := gen_random_uuid();
begin
  if account is null or vestibrook.request_device_id() is not null then
    raise exception 'only a signed-in account can approve a pairing' using errcode = '42501';
  end if;
  -- Codes are eight digits: cap the guesses an account may make.
  delete from vestibrook.pairing_attempts where attempted_at < now() - interval '1 day';
  if (select count(*) from vestibrook.pairing_attempts as a
       where a.user_id = account and a.attempted_at > now() - interval '10 minutes') >= 10 then
    raise exception 'too many pairing attempts, try again in a few minutes' using errcode = 'PT429';
  end if;
  insert into vestibrook.pairing_attempts (user_id) values (account);

  update public.pairing_requests as r
     set status = 'approved', user_id = account, approved_device_name = p_phone_name,
         account_email = claims ->> 'email',
         account_name = coalesce(claims -> 'user_metadata' ->> 'full_name', claims -> 'user_metadata' ->> 'name'),
         approved_at = now()
   where r.short_code = p_short_code and r.status = 'pending' and r.expires_at > now()
  returning r.* into approved;
  if not found then
    return null;
  end if;

  insert into public.paired_devices (user_id, device_id, device_name, token_id)
  values (account, approved.device_id, approved.device_name, new_token_id)
  on conflict (user_id, device_id) do update
    set device_name = excluded.device_name, token_id = excluded.token_id, paired_at = now(),
        remote_mode = false, remote_mode_expires_at = null;
  update public.pairing_requests
     set device_token = vestibrook.device_token(account, approved.device_id, new_token_id)
   where id = approved.id;
  return jsonb_build_object('device_id', approved.device_id, 'device_name', approved.device_name);
end
$$;

create or replace function public.reject_pairing(p_short_code text)
returns boolean language plpgsql volatile security definer set search_path = '' as $$
begin
  if vestibrook.request_user_id() is null or vestibrook.request_device_id() is not null then
    raise exception 'only a signed-in account can reject a pairing' using errcode = '42501';
  end if;
  update public.pairing_requests set status = 'rejected'
   where short_code = p_short_code and status = 'pending';
  return found;
end
$$;

-- A paired device trades its token for a fresh one before it expires; a revoked one cannot.
create or replace function public.renew_device_token()
returns text language plpgsql volatile security definer set search_path = '' as $$
begin
  if vestibrook.request_device_id() is null or vestibrook.request_user_id() is null then
    raise exception 'only a paired device can renew its token' using errcode = '42501';
  end if;
  return vestibrook.device_token(vestibrook.request_user_id(), vestibrook.request_device_id(),
    vestibrook.request_device_token_id()::uuid);
end
$$;

-- Unpairing, from either side, removes what the device mirrored: its rows would otherwise keep
-- the device's session and usage keys taken once it pairs with another account.
create or replace function vestibrook.forget_unpaired_device() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  t text;
begin
  foreach t in array array['sessions', 'session_live_status', 'conversation_turns', 'conversation_events',
    'permissions', 'agent_status', 'agent_usage', 'sub_agents', 'device_projects', 'agent_custom_items']
  loop
    execute format('delete from public.%I where user_id = $1 and device_id = $2', t)
      using old.user_id, old.device_id;
  end loop;
  return old;
end
$$;
revoke execute on function vestibrook.forget_unpaired_device() from public;
create or replace trigger forget_unpaired_device after delete on public.paired_devices
  for each row execute function vestibrook.forget_unpaired_device();

revoke execute on function public.expire_stale_pending_pairings(), public.approve_pairing(text, text),
  public.reject_pairing(text), public.renew_device_token() from public, anon, authenticated;
grant execute on function public.expire_stale_pending_pairings() to anon, authenticated, service_role;
grant execute on function public.approve_pairing(text, text), public.reject_pairing(text),
  public.renew_device_token() to authenticated, service_role;
