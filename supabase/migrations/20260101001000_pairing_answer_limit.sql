-- Rejecting a pairing answers a code as approving does, so it takes the same guards: only a
-- signed-in account (not a paired device) may answer, each answer counts against the account's
-- ten guesses per ten minutes, and only a pending request that has not expired can be answered.
-- Without them any account could walk the eight-digit codes and reject other people's pairings.

create or replace function vestibrook.count_pairing_answer(p_action text)
returns text language plpgsql volatile security definer set search_path = '' as $$
declare
  account constant text := vestibrook.request_user_id();
begin
  if account is null or vestibrook.request_device_id() is not null then
    raise exception 'only a signed-in account can % a pairing', p_action using errcode = '42501';
  end if;
  delete from vestibrook.pairing_attempts where attempted_at < now() - interval '1 day';
  if (select count(*) from vestibrook.pairing_attempts as a
       where a.user_id = account and a.attempted_at > now() - interval '10 minutes') >= 10 then
    raise exception 'too many pairing attempts, try again in a few minutes' using errcode = 'PT429';
  end if;
  insert into vestibrook.pairing_attempts (user_id) values (account);
  return account;
end
$$;
revoke execute on function vestibrook.count_pairing_answer(text) from public;

create or replace function public.approve_pairing(p_short_code text, p_phone_name text default null)
returns jsonb language plpgsql volatile security definer set search_path = '' as $$
declare
  account constant text := vestibrook.count_pairing_answer('approve');
  claims constant jsonb := vestibrook.jwt_claims();
  approved public.pairing_requests;
  new_token_id constant uuid := gen_random_uuid();
begin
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
  perform vestibrook.count_pairing_answer('reject');
  update public.pairing_requests set status = 'rejected'
   where short_code = p_short_code and status = 'pending' and expires_at > now();
  return found;
end
$$;

revoke execute on function public.approve_pairing(text, text), public.reject_pairing(text)
  from public, anon, authenticated;
grant execute on function public.approve_pairing(text, text), public.reject_pairing(text) to authenticated, service_role;
