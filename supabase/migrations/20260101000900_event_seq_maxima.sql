-- The highest event number stored per session and turn, for a desktop that numbers on after a
-- restart. A procedure rather than a "max(...)" select: hosted projects refuse aggregates in
-- select lists by default. It runs as the caller, so the access rules pick the rows.
create or replace function public.conversation_event_seq_maxima()
returns table (session_id text, turn_number bigint, max bigint)
language sql stable security invoker set search_path = '' as $$
  select e.session_id, e.turn_number, max(e.event_seq)
  from public.conversation_events as e
  where e.user_id = (select vestibrook.request_user_id())
  group by e.session_id, e.turn_number
$$;

revoke execute on function public.conversation_event_seq_maxima() from public, anon;
grant execute on function public.conversation_event_seq_maxima() to authenticated, service_role;
