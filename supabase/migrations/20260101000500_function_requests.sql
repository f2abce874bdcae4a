-- The push and live-activity functions record each request for the phone; sending it on to a
-- push service is the phone side's business, so no vendor credential lives here.

create or replace function public.record_function_request(p_function text, p_body jsonb)
returns bigint language plpgsql volatile security definer set search_path = '' as $$
declare
  account text := vestibrook.request_user_id();
  device constant text := vestibrook.request_device_id();
  recorded bigint;
begin
  -- The desktop says it is unpaired right after deleting its own row, which also ends its token.
  if account is null and p_function = 'push-notification' and p_body ->> 'type' = 'pairing_disconnected' then
    account := vestibrook.request_account_id();
  end if;
  if account is null or device is null then
    raise exception 'only a paired device can call this function' using errcode = '42501';
  end if;
  if jsonb_typeof(p_body) is distinct from 'object' then
    raise exception 'the request body must be a JSON object' using errcode = '22023';
  end if;
  if (p_body ? 'user_id' and p_body ->> 'user_id' is distinct from account)
     or (p_body ? 'device_id' and p_body ->> 'device_id' is distinct from device) then
    raise exception 'the request names another account or device' using errcode = '42501';
  end if;
  insert into public.push_requests (function_name, user_id, device_id, body)
  values (p_function, account, device, p_body)
  returning id into recorded;
  return recorded;
end
$$;

revoke execute on function public.record_function_request(text, jsonb) from public, anon;
grant execute on function public.record_function_request(text, jsonb) to authenticated, service_role;
