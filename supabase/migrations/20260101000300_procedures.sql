-- Remote procedures called by the desktop. They run as the caller, so the access rules
-- decide which rows they reach: another account or device is never found nor written.

create or replace function public.touch_paired_device_heartbeat(
  p_user_id text, p_device_id text, p_device_name text, p_active_session_count integer)
returns boolean language plpgsql volatile set search_path = '' as $$
begin
  update public.paired_devices
     set last_seen_at = now(),
         device_name = coalesce(nullif(p_device_name, ''), device_name),
         active_session_count = greatest(coalesce(p_active_session_count, 0), 0)
   where user_id = p_user_id and device_id = p_device_id;
  return found;
end
$$;

create or replace function public.sync_device_projects(p_user_id text, p_device_id text, p_projects jsonb)
returns integer language plpgsql volatile set search_path = '' as $$
declare
  stored integer;
begin
  if jsonb_typeof(p_projects) is distinct from 'array' then
    raise exception 'p_projects must be a JSON array' using errcode = '22023';
  end if;
  insert into public.device_projects as d (
    user_id, device_id, project_path, project_name, branch_name, is_worktree, worktree_name, source,
    last_session_at, total_session_count, loaded_session_count, recent_session_count, oldest_session_at,
    has_unloaded_sessions, last_scanned_at, discovery_sources, updated_at)
  select p_user_id, p_device_id, r.project_path, r.project_name, r.branch_name, coalesce(r.is_worktree, false),
    r.worktree_name, r.source, r.last_session_at, coalesce(r.total_session_count, 0),
    coalesce(r.loaded_session_count, 0), coalesce(r.recent_session_count, 0), r.oldest_session_at,
    coalesce(r.has_unloaded_sessions, false), r.last_scanned_at, coalesce(r.discovery_sources, '[]'),
    coalesce(r.updated_at, now())
  from jsonb_populate_recordset(null::public.device_projects, p_projects) as r
  on conflict (user_id, device_id, project_path) do update set
    project_name = excluded.project_name, branch_name = excluded.branch_name,
    is_worktree = excluded.is_worktree, worktree_name = excluded.worktree_name, source = excluded.source,
    last_session_at = excluded.last_session_at, total_session_count = excluded.total_session_count,
    loaded_session_count = excluded.loaded_session_count, recent_session_count = excluded.recent_session_count,
    oldest_session_at = excluded.oldest_session_at, has_unloaded_sessions = excluded.has_unloaded_sessions,
    last_scanned_at = excluded.last_scanned_at, discovery_sources = excluded.discovery_sources,
    updated_at = excluded.updated_at;
  get diagnostics stored = row_count;
  return stored;
end
$$;

create or replace function public.sync_agent_custom_items(p_user_id text, p_device_id text, p_items jsonb)
returns integer language plpgsql volatile set search_path = '' as $$
begin
  if jsonb_typeof(p_items) is distinct from 'array' then
    raise exception 'p_items must be a JSON array' using errcode = '22023';
  end if;
  insert into public.agent_custom_items (user_id, device_id, items, item_count, updated_at)
  values (p_user_id, p_device_id, p_items, jsonb_array_length(p_items), now())
  on conflict (user_id, device_id) do update set
    items = excluded.items, item_count = excluded.item_count, updated_at = excluded.updated_at;
  return jsonb_array_length(p_items);
end
$$;

-- Hosted REST interfaces refuse aggregates in selects; the event numbering seeds from this instead.
create or replace function public.conversation_event_seq_max(p_user_id text)
returns table (session_id text, turn_number bigint, max bigint)
language sql stable set search_path = '' as $$
  select e.session_id, e.turn_number, max(e.event_seq)
  from public.conversation_events as e
  where e.user_id = p_user_id
  group by e.session_id, e.turn_number
$$;

revoke execute on function
  public.touch_paired_device_heartbeat(text, text, text, integer),
  public.sync_device_projects(text, text, jsonb),
  public.sync_agent_custom_items(text, text, jsonb),
  public.conversation_event_seq_max(text)
  from public, anon;
grant execute on function
  public.touch_paired_device_heartbeat(text, text, text, integer),
  public.sync_device_projects(text, text, jsonb),
  public.sync_agent_custom_items(text, text, jsonb),
  public.conversation_event_seq_max(text)
  to authenticated, service_role;
