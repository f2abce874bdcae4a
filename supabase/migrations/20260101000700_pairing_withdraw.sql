-- A desktop that opens a new pairing request withdraws the one it showed before, so that no phone
-- approves a code the desktop has stopped polling. Knowing the request's secret token is the proof
-- of ownership. Answers the request's status afterwards ("expired" once withdrawn, "approved" when
-- the phone was quicker), null for an unknown token.
create or replace function public.withdraw_pairing_request(p_pairing_token text)
returns text language plpgsql volatile security definer set search_path = '' as $$
declare
  current_status text;
begin
  update public.pairing_requests set status = 'expired'
   where pairing_token = p_pairing_token and status = 'pending';
  select r.status into current_status from public.pairing_requests as r where r.pairing_token = p_pairing_token;
  return current_status;
end
$$;
revoke execute on function public.withdraw_pairing_request(text) from public;
grant execute on function public.withdraw_pairing_request(text) to anon, authenticated, service_role;
