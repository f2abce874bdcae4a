-- Who may read and write which rows.
--
-- Three kinds of caller reach the database through the REST and realtime interfaces:
--   the public key (role anon): may only open a pairing request and read it back by its secret;
--   a device token (role authenticated, claims sub = account, device_id, device_token_id), issued
--     at approval and valid while the device's paired_devices row carries the same token id;
--   an account token (role authenticated, claim sub, no device_id): the phone.
-- A device reaches its own rows only; the phone reaches every row of its account.

-- The account a request may act for: null for the public key and for a revoked device token.
create or replace function vestibrook.request_user_id() returns text
language sql stable security definer set search_path = '' as $$
  select case
    when vestibrook.request_device_id() is null then vestibrook.request_account_id()
    else (
      select d.user_id from public.paired_devices as d
      where d.user_id = vestibrook.request_account_id()
        and d.device_id = vestibrook.request_device_id()
        and d.token_id::text = vestibrook.request_device_token_id())
  end
$$;
revoke execute on function vestibrook.request_user_id() from public;
grant execute on function vestibrook.request_user_id() to anon, authenticated, service_role;

-- Start from nothing: the hosted service grants every new table to anon and authenticated.
revoke all on all tables in schema public from anon, authenticated;
revoke all on all sequences in schema public from anon, authenticated;
grant all on all tables in schema public to service_role;
grant usage, select on all sequences in schema public to service_role, authenticated;

do $$
declare
  t text;
  -- Rows a device wrote: the device's own, or any of the account's for the phone.
  device_rows constant text :=
    'user_id = (select vestibrook.request_user_id()) and ((select vestibrook.request_device_id()) is null '
    'or device_id = (select vestibrook.request_device_id()))';
begin
  foreach t in array array['paired_devices', 'pairing_requests', 'sessions', 'session_live_status',
    'conversation_turns', 'conversation_events', 'permissions', 'agent_status', 'agent_usage',
    'sub_agents', 'device_projects', 'agent_custom_items', 'project_preferences', 'user_settings',
    'remote_commands', 'remote_response_chunks', 'push_requests']
  loop
    execute format('alter table public.%I enable row level security', t);
  end loop;

  foreach t in array array['sessions', 'session_live_status', 'conversation_turns', 'conversation_events',
    'permissions', 'agent_status', 'agent_usage', 'sub_agents', 'device_projects', 'agent_custom_items',
    'remote_response_chunks', 'push_requests']
  loop
    execute format('drop policy if exists device_rows on public.%I', t);
    execute format('create policy device_rows on public.%I for all to authenticated using (%s) with check (%s)',
      t, device_rows, device_rows);
  end loop;

  foreach t in array array['project_preferences', 'user_settings'] loop
    execute format('drop policy if exists account_rows on public.%I', t);
    execute format('create policy account_rows on public.%I for all to authenticated '
      'using (user_id = (select vestibrook.request_user_id())) '
      'with check (user_id = (select vestibrook.request_user_id()))', t);
  end loop;
end
$$;

grant select, insert, update, delete on
  public.sessions, public.session_live_status, public.conversation_turns, public.permissions,
  public.agent_status, public.agent_usage, public.sub_agents, public.device_projects,
  public.agent_custom_items, public.project_preferences, public.user_settings
  to authenticated;
-- Events and output chunks are a log: appended, never rewritten.
grant select, insert on public.conversation_events, public.remote_response_chunks to authenticated;
-- Function requests arrive only through record_function_request.
grant select on public.push_requests to authenticated;

-- A device's own row: its columns compared with the token directly, so the device still
-- hears of the row's deletion, the moment its token stops counting.
drop policy if exists own_device on public.paired_devices;
create policy own_device on public.paired_devices for all to authenticated
  using (
    user_id = (select vestibrook.request_account_id())
    and ((select vestibrook.request_device_id()) is null
      or (device_id = (select vestibrook.request_device_id())
        and token_id::text = (select vestibrook.request_device_token_id()))));
-- Rows are made only by approve_pairing; identity columns never change.
grant select, delete on public.paired_devices to authenticated;
grant update (device_name, remote_mode, remote_mode_expires_at, skills, active_session_count, last_seen_at)
  on public.paired_devices to authenticated;

-- Commands come from the phone; a device reads and updates those aimed at it or at any device.
drop policy if exists read_commands on public.remote_commands;
create policy read_commands on public.remote_commands for select to authenticated
  using (user_id = (select vestibrook.request_user_id())
    and ((select vestibrook.request_device_id()) is null or device_id is null
      or device_id = (select vestibrook.request_device_id())));
drop policy if exists update_commands on public.remote_commands;
create policy update_commands on public.remote_commands for update to authenticated
  using (user_id = (select vestibrook.request_user_id())
    and ((select vestibrook.request_device_id()) is null or device_id is null
      or device_id = (select vestibrook.request_device_id())))
  with check (user_id = (select vestibrook.request_user_id())
    and ((select vestibrook.request_device_id()) is null or device_id is null
      or device_id = (select vestibrook.request_device_id())));
drop policy if exists phone_commands on public.remote_commands;
create policy phone_commands on public.remote_commands for insert to authenticated
  with check (user_id = (select vestibrook.request_user_id()) and (select vestibrook.request_device_id()) is null);
drop policy if exists phone_deletes_commands on public.remote_commands;
create policy phone_deletes_commands on public.remote_commands for delete to authenticated
  using (user_id = (select vestibrook.request_user_id()) and (select vestibrook.request_device_id()) is null);
grant select, insert, update, delete on public.remote_commands to authenticated;

-- The public key opens a pending request with the six columns a desktop sends, and reads
-- back only the request whose secret it presents.
drop policy if exists open_request on public.pairing_requests;
create policy open_request on public.pairing_requests for insert to anon
  with check (status = 'pending' and expires_at > now() and expires_at <= now() + interval '15 minutes');
drop policy if exists read_own_request on public.pairing_requests;
create policy read_own_request on public.pairing_requests for select to anon
  using (pairing_token = (select vestibrook.request_pairing_token()));
grant insert (pairing_token, short_code, device_id, device_name, status, expires_at)
  on public.pairing_requests to anon;
grant select on public.pairing_requests to anon;
