-- Tables whose changes reach subscribers. The realtime service checks each change against the
-- subscriber's access rules before delivering it.
do $$
declare
  t text;
begin
  if not exists (select from pg_publication where pubname = 'supabase_realtime') then
    create publication supabase_realtime;
  end if;
  foreach t in array array['sessions', 'session_live_status', 'conversation_turns', 'conversation_events',
    'permissions', 'agent_status', 'agent_usage', 'sub_agents', 'device_projects', 'paired_devices',
    'project_preferences', 'user_settings', 'remote_commands', 'remote_response_chunks', 'push_requests']
  loop
    if not exists (select from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = t) then
      execute format('alter publication supabase_realtime add table public.%I', t);
    end if;
  end loop;
end
$$;

-- Subscribers act on deletes of these rows: send the whole old row where the service allows.
-- (The hosted service trims the old row of a table under access rules to its key, which is
-- why each key holds the column those handlers read.)
alter table public.paired_devices replica identity full;
alter table public.project_preferences replica identity full;
