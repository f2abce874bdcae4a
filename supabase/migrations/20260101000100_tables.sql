-- Tables written by the desktop app and the phone.
-- Keys match the conflict targets the clients send; times are timestamptz, sent and read as ISO 8601 text.

create table if not exists public.paired_devices (
  user_id text not null,
  device_id text not null,
  device_name text,
  -- Rotated at every approval; a device token naming an older id no longer counts.
  token_id uuid not null,
  remote_mode boolean not null default false,
  remote_mode_expires_at timestamptz,
  skills jsonb not null default '[]',
  active_session_count integer not null default 0,
  last_seen_at timestamptz,
  paired_at timestamptz not null default now(),
  primary key (user_id, device_id)
);

create table if not exists public.pairing_requests (
  id bigint generated always as identity primary key,
  pairing_token text not null unique check (length(pairing_token) >= 32),
  short_code text not null check (short_code ~ '^[0-9]{8}$'),
  device_id text not null check (device_id <> ''),
  device_name text,
  status text not null default 'pending' check (status in ('pending', 'approved', 'rejected', 'expired')),
  expires_at timestamptz not null,
  user_id text,
  approved_device_name text,
  account_email text,
  account_name text,
  device_token text,
  approved_at timestamptz,
  created_at timestamptz not null default now()
);
-- Codes are unique only among pending requests, so expired ones free their code.
create unique index if not exists pairing_requests_pending_short_code
  on public.pairing_requests (short_code) where status = 'pending';

create table if not exists public.sessions (
  session_id text primary key,
  user_id text not null,
  device_id text not null,
  agent_type text not null,
  project_name text,
  project_path text,
  state text not null,
  branch_name text,
  is_worktree boolean not null default false,
  worktree_name text,
  originator text,
  last_user_message text,
  last_assistant_message text,
  last_modified timestamptz,
  input_tokens bigint not null default 0,
  output_tokens bigint not null default 0,
  cache_read_tokens bigint not null default 0,
  cache_creation_tokens bigint not null default 0,
  model_name text,
  context_window_size bigint not null default 0,
  thinking_effort text,
  permission_tool text,
  permission_description text,
  is_peers_message boolean not null default false,
  last_user_message_time timestamptz,
  last_entry_is_user boolean not null default false,
  last_tool_use text,
  subagent_count integer not null default 0,
  running_subagent_count integer not null default 0,
  replaced_by text,
  updated_at timestamptz not null default now()
);
create index if not exists sessions_owner on public.sessions (user_id, device_id, state);

create table if not exists public.session_live_status (
  session_id text primary key,
  user_id text not null,
  device_id text not null,
  state text not null,
  current_tool text,
  tool_input text,
  input_tokens bigint not null default 0,
  output_tokens bigint not null default 0,
  started_at timestamptz,
  question_data text,
  tui_state jsonb,
  updated_at timestamptz not null default now()
);
create index if not exists session_live_status_owner on public.session_live_status (user_id, device_id, state);

create table if not exists public.conversation_turns (
  session_id text not null,
  turn_number integer not null,
  user_id text not null,
  device_id text not null,
  "timestamp" timestamptz,
  user_message text not null,
  assistant_preview text,
  tools jsonb not null default '[]',
  sub_agents text not null default '[]',
  ctx_tokens bigint not null default 0,
  out_tokens bigint not null default 0,
  model_name text,
  is_active boolean not null default false,
  turn_detail text,
  source_command_id text,
  primary key (session_id, turn_number)
);
create index if not exists conversation_turns_owner on public.conversation_turns (user_id, session_id);

create table if not exists public.conversation_events (
  id bigint generated always as identity primary key,
  user_id text not null,
  device_id text not null default vestibrook.request_device_id(),
  session_id text not null,
  turn_number bigint not null,
  event_seq bigint not null,
  kind text not null,
  payload jsonb not null default '{}',
  created_at timestamptz not null default now(),
  unique (user_id, session_id, turn_number, event_seq)
);

create table if not exists public.permissions (
  id bigint generated always as identity primary key,
  user_id text not null,
  device_id text not null default vestibrook.request_device_id(),
  session_id text not null,
  tool_name text not null,
  description text,
  question text,
  options jsonb,
  status text not null default 'pending',
  decision text,
  responded_at timestamptz,
  created_at timestamptz not null default now()
);
create index if not exists permissions_owner on public.permissions (user_id, session_id, status);

create table if not exists public.agent_status (
  agent_name text not null,
  session_id text not null,
  status text not null,
  details text,
  user_id text not null default vestibrook.request_account_id(),
  device_id text not null default vestibrook.request_device_id(),
  updated_at timestamptz not null default now(),
  primary key (agent_name, session_id)
);

create table if not exists public.agent_usage (
  device_id text not null,
  agent text not null,
  user_id text not null default vestibrook.request_account_id(),
  session_pct integer not null default 0,
  session_reset_in integer not null default 0,
  weekly_pct integer not null default 0,
  weekly_reset_in integer not null default 0,
  deficit_pct integer,
  input_tokens bigint not null default 0,
  output_tokens bigint not null default 0,
  cache_tokens bigint not null default 0,
  plan_name text,
  model_tiers text not null default '[]',
  updated_at timestamptz not null default now(),
  primary key (device_id, agent)
);

create table if not exists public.sub_agents (
  -- A key of its own: published tables need one for updates, and agent_type and description may be null.
  id bigint generated always as identity primary key,
  parent_session_id text not null,
  agent_type text,
  description text,
  state text,
  created_at timestamptz,
  finished_at timestamptz,
  context_tokens bigint not null default 0,
  user_id text not null default vestibrook.request_account_id(),
  device_id text not null default vestibrook.request_device_id(),
  updated_at timestamptz not null default now(),
  -- Rows often leave agent_type or description out; they still have to meet their stored twin.
  unique nulls not distinct (parent_session_id, agent_type, description)
);

create table if not exists public.device_projects (
  user_id text not null,
  device_id text not null,
  project_path text not null,
  project_name text not null,
  branch_name text,
  is_worktree boolean not null default false,
  worktree_name text,
  source text not null,
  last_session_at timestamptz,
  total_session_count integer not null default 0,
  loaded_session_count integer not null default 0,
  recent_session_count integer not null default 0,
  oldest_session_at timestamptz,
  has_unloaded_sessions boolean not null default false,
  last_scanned_at timestamptz,
  discovery_sources jsonb not null default '[]',
  updated_at timestamptz not null default now(),
  primary key (user_id, device_id, project_path)
);

create table if not exists public.agent_custom_items (
  user_id text not null,
  device_id text not null,
  items jsonb not null default '[]',
  item_count integer not null default 0,
  updated_at timestamptz not null default now(),
  primary key (user_id, device_id)
);

-- Shared by every device of an account and its phone.
create table if not exists public.project_preferences (
  user_id text not null,
  project_name text not null,
  is_pinned boolean not null default false,
  is_muted boolean not null default false,
  updated_at timestamptz not null default now(),
  primary key (user_id, project_name)
);

create table if not exists public.user_settings (
  user_id text primary key,
  character_style text,
  sync_turns integer,
  updated_at timestamptz not null default now()
);

-- Written by the phone; device_id names the target desktop, or null for any of the account's.
create table if not exists public.remote_commands (
  id text primary key default gen_random_uuid()::text,
  user_id text not null,
  device_id text,
  session_id text not null,
  status text not null default 'pending',
  prompt text,
  attachment_urls jsonb not null default '[]',
  model text,
  effort text,
  project_path text,
  agent_type text,
  execution_mode text,
  result text,
  error text,
  completed_at timestamptz,
  duration_ms bigint,
  created_at timestamptz not null default now()
);
create index if not exists remote_commands_queue on public.remote_commands (user_id, status, created_at);

create table if not exists public.remote_response_chunks (
  id bigint generated always as identity primary key,
  command_id text not null references public.remote_commands (id) on delete cascade,
  chunk_index integer not null,
  event_type text not null,
  content jsonb not null default '{}',
  user_id text not null default vestibrook.request_account_id(),
  device_id text not null default vestibrook.request_device_id(),
  created_at timestamptz not null default now(),
  unique (command_id, chunk_index)
);

-- Requests to the push and live-activity functions, for the phone to read.
create table if not exists public.push_requests (
  id bigint generated always as identity primary key,
  function_name text not null check (function_name in ('push-notification', 'update-live-activity')),
  user_id text not null,
  device_id text not null,
  body jsonb not null,
  created_at timestamptz not null default now()
);
create index if not exists push_requests_owner on public.push_requests (user_id, created_at);
