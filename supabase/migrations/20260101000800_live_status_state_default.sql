-- The terminal screen state of a session may arrive before its first live status: its upsert
-- names only its own columns, so a new row starts idle.
alter table public.session_live_status alter column state set default 'idle';
