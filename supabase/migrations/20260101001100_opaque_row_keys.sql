-- The hosted realtime service sends every delete of a published table to every subscriber of
-- that table, whatever its access rules, with the old row's primary key. So the primary key of
-- each published table is an opaque random row_key that says nothing about the row, and what
-- used to be a table's key (session ids, device ids, project names, running numbers) is a unique
-- key that starts with the account: one account can neither read another's key from a delete
-- nor take it by writing a row under it first. Clients match a deleted row by its row_key.

create or replace function vestibrook.key_by_row_key(p_table text, p_unique_keys jsonb, p_obsolete text[] default '{}')
returns void language plpgsql set search_path = '' as $$
declare
  target constant regclass := format('public.%I', p_table)::regclass;
  primary_index oid;
  primary_name text;
  row_key_column smallint;
  constraint_name text;
  referencing record;
  foreign_keys jsonb := '[]';
begin
  execute format('alter table %s add column if not exists row_key uuid not null default gen_random_uuid()', target);
  select a.attnum into row_key_column from pg_attribute as a where a.attrelid = target and a.attname = 'row_key';

  -- The old key stays unique (and the rows keep their values) before it stops being the primary key.
  for constraint_name in select jsonb_object_keys(p_unique_keys) loop
    if not exists (select from pg_constraint as c where c.conrelid = target and c.conname = constraint_name) then
      execute format('alter table %s add constraint %I %s', target, constraint_name, p_unique_keys ->> constraint_name);
    end if;
  end loop;

  select c.conindid, c.conname into primary_index, primary_name
    from pg_constraint as c where c.conrelid = target and c.contype = 'p';
  if primary_name is not null and (select i.indkey::int2[] from pg_index as i where i.indexrelid = primary_index)
      is distinct from array[row_key_column] then
    -- Foreign keys lean on the old primary key's index: they move to the unique key of the same columns.
    for referencing in select c.conrelid::regclass as source, c.conname, pg_get_constraintdef(c.oid) as definition
        from pg_constraint as c where c.contype = 'f' and c.conindid = primary_index loop
      execute format('alter table %s drop constraint %I', referencing.source, referencing.conname);
      foreign_keys := foreign_keys || jsonb_build_object('source', referencing.source::text,
        'name', referencing.conname, 'definition', referencing.definition);
    end loop;
    execute format('alter table %s drop constraint %I', target, primary_name);
    primary_name := null;
  end if;
  if primary_name is null then
    execute format('alter table %s add constraint %I primary key (row_key)', target, p_table || '_pkey');
  end if;
  for referencing in select * from jsonb_to_recordset(foreign_keys) as f(source text, name text, definition text) loop
    execute format('alter table %s add constraint %I %s', referencing.source, referencing.name, referencing.definition);
  end loop;

  foreach constraint_name in array p_obsolete loop
    execute format('alter table %s drop constraint if exists %I', target, constraint_name);
  end loop;
  -- The old row of a delete is its primary key alone, wherever the service sends it.
  execute format('alter table %s replica identity default', target);
end
$$;
revoke execute on function vestibrook.key_by_row_key(text, jsonb, text[]) from public;

select vestibrook.key_by_row_key('paired_devices',
  '{"paired_devices_account_key": "unique (user_id, device_id)"}');
select vestibrook.key_by_row_key('sessions',
  '{"sessions_account_key": "unique (user_id, session_id)"}');
select vestibrook.key_by_row_key('session_live_status',
  '{"session_live_status_account_key": "unique (user_id, session_id)"}');
select vestibrook.key_by_row_key('conversation_turns',
  '{"conversation_turns_account_key": "unique (user_id, session_id, turn_number)"}');
select vestibrook.key_by_row_key('conversation_events',
  '{"conversation_events_id_key": "unique (id)"}');
select vestibrook.key_by_row_key('permissions',
  '{"permissions_id_key": "unique (id)"}');
select vestibrook.key_by_row_key('agent_status',
  '{"agent_status_account_key": "unique (user_id, agent_name, session_id)"}');
select vestibrook.key_by_row_key('agent_usage',
  '{"agent_usage_account_key": "unique (user_id, device_id, agent)"}');
-- Rows often leave agent_type or description out; they still have to meet their stored twin.
select vestibrook.key_by_row_key('sub_agents',
  '{"sub_agents_id_key": "unique (id)",
    "sub_agents_account_key": "unique nulls not distinct (user_id, parent_session_id, agent_type, description)"}',
  array['sub_agents_parent_session_id_agent_type_description_key']);
select vestibrook.key_by_row_key('device_projects',
  '{"device_projects_account_key": "unique (user_id, device_id, project_path)"}');
select vestibrook.key_by_row_key('project_preferences',
  '{"project_preferences_account_key": "unique (user_id, project_name)"}');
select vestibrook.key_by_row_key('user_settings',
  '{"user_settings_account_key": "unique (user_id)"}');
-- A command's id may come from the phone; it stays the handle that output chunks refer to.
select vestibrook.key_by_row_key('remote_commands',
  '{"remote_commands_id_key": "unique (id)"}');
select vestibrook.key_by_row_key('remote_response_chunks',
  '{"remote_response_chunks_id_key": "unique (id)",
    "remote_response_chunks_account_key": "unique (user_id, command_id, chunk_index)"}',
  array['remote_response_chunks_command_id_chunk_index_key']);
select vestibrook.key_by_row_key('push_requests',
  '{"push_requests_id_key": "unique (id)"}');
