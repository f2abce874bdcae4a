-- Pairing under load. The server draws a request's code, so the public key can no longer fill the
-- code space with codes of its choosing and make desktops collide with them, and it opens
-- requests at a bounded pace. Answers to codes are counted one at a time per account, so
-- parallel calls cannot slip past the ten guesses.

create index if not exists pairing_requests_recent on public.pairing_requests (created_at);
create index if not exists pairing_requests_device_recent on public.pairing_requests (device_id, created_at);

-- Answers the code of the new pending request, valid for five minutes.
create or replace function public.open_pairing_request(p_pairing_token text, p_device_id text, p_device_name text default null)
returns text language plpgsql volatile security definer set search_path = '' as $$
declare
  -- Every desktop shares the public key, so the pace is kept per device and for the whole service.
  per_device constant integer := 10;
  per_service constant integer := 120;
  word bigint;
  code text;
begin
  if coalesce(length(p_pairing_token), 0) < 32 or coalesce(length(p_device_id), 0) = 0
     or length(p_device_id) > 200 or length(p_device_name) > 200 then
    raise exception 'a pairing request needs a token of 32 characters or more and a device id' using errcode = '22023';
  end if;
  -- One opening at a time, so the counts below are exact however many callers race.
  perform pg_advisory_xact_lock(hashtext('vestibrook.open_pairing_request'));
  if (select count(*) from public.pairing_requests as r
       where r.created_at > clock_timestamp() - interval '1 minute') >= per_service
     or (select count(*) from public.pairing_requests as r
          where r.device_id = p_device_id and r.created_at > clock_timestamp() - interval '10 minutes') >= per_device then
    raise exception 'too many pairing requests, try again in a few minutes' using errcode = 'PT429';
  end if;
  for attempt in 1 .. 20 loop
    -- Words of the last, incomplete run of 10^8 values would favour small codes.
    loop
      word := ('x' || encode(extensions.gen_random_bytes(4), 'hex'))::bit(32)::bigint;
      exit when word < 4200000000;
    end loop;
    code := lpad((word % 100000000)::text, 8, '0');
    insert into public.pairing_requests (pairing_token, short_code, device_id, device_name, expires_at, created_at)
    values (p_pairing_token, code, p_device_id, p_device_name, clock_timestamp() + interval '5 minutes', clock_timestamp())
    on conflict (short_code) where status = 'pending' do nothing;
    if found then
      return code;
    end if;
  end loop;
  raise exception 'no free pairing code was found' using errcode = 'PT503';
end
$$;

-- Requests are opened only through open_pairing_request.
drop policy if exists open_request on public.pairing_requests;
revoke insert on public.pairing_requests from anon;

create or replace function vestibrook.count_pairing_answer(p_action text)
returns text language plpgsql volatile security definer set search_path = '' as $$
declare
  account constant text := vestibrook.request_user_id();
begin
  if account is null or vestibrook.request_device_id() is not null then
    raise exception 'only a signed-in account can % a pairing', p_action using errcode = '42501';
  end if;
  -- Held to the end of the answer's transaction: the next answer of the account counts this one.
  perform pg_advisory_xact_lock(hashtext('vestibrook.pairing_attempts'), hashtext(account));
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

revoke execute on function public.open_pairing_request(text, text, text) from public;
grant execute on function public.open_pairing_request(text, text, text) to anon, authenticated, service_role;

-- A desktop moves rows written under its pairing key to the account once paired. The access
-- rules keep the moved row's user_id the caller's own account, so no row changes hands.
grant update (user_id) on public.paired_devices to authenticated;
