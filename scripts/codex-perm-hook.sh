#!/bin/bash
# Vestibrook hook for a Codex PreToolUse entry of your own: reports the tool call to the
# Vestibrook app, with the escalation request Codex is waiting on, and returns at once.
# Written by the app at every start; local edits are replaced.
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@

log = permhook_logger("[codex] ")
ROLLOUT_TAIL_BYTES = 2000000


def read_rollout_tail(path):
    with open(path, "rb") as handle:
        handle.seek(0, os.SEEK_END)
        size = handle.tell()
        start = max(0, size - ROLLOUT_TAIL_BYTES)
        handle.seek(start)
        data = handle.read()
    if start > 0:
        # A window from the middle starts after its first (probably cut) line.
        cut = data.find(b"\n")
        data = data[cut + 1:] if cut >= 0 else b""
    return data.decode("utf-8", "ignore")


def pending_escalation(text):
    """The last escalated call that has not yet got its output, or None."""
    pending = {}
    order = []

    def forget(call_id):
        if isinstance(call_id, str) and call_id:
            pending.pop(call_id, None)
            if call_id in order:
                order.remove(call_id)
        else:
            pending.clear()
            del order[:]

    for line in text.split("\n"):
        if not line.strip():
            continue
        try:
            item = json.loads(line)
        except ValueError:
            continue
        if not isinstance(item, dict):
            continue
        body = item.get("payload")
        if not isinstance(body, dict):
            body = {}
        kind = body.get("type")
        if item.get("type") == "event_msg":
            if kind in ("task_started", "task_complete", "turn_aborted"):
                pending.clear()
                del order[:]
            elif kind == "exec_command_end":
                forget(body.get("call_id"))
        elif item.get("type") == "response_item":
            if kind == "function_call_output":
                forget(body.get("call_id"))
            elif kind == "function_call":
                arguments = body.get("arguments")
                if isinstance(arguments, str):
                    try:
                        arguments = json.loads(arguments)
                    except ValueError:
                        arguments = {}
                if not isinstance(arguments, dict):
                    arguments = {}
                if arguments.get("sandbox_permissions") == "require_escalated":
                    call_id = first_text(body.get("call_id"))
                    key = call_id or "__legacy__"
                    pending[key] = {"tool_name": first_text(body.get("name")) or "exec_command",
                                    "tool_input": arguments, "call_id": call_id}
                    if key not in order:
                        order.append(key)
    return pending[order[-1]] if order else None


def enrich_with_pending_escalation(payload):
    path = payload.get("transcript_path")
    if not isinstance(path, str) or not path or not os.path.exists(path):
        return
    try:
        text = read_rollout_tail(path)
    except OSError as error:
        log("escalation enrich read FAIL %s" % error)
        return
    call = pending_escalation(text)
    if call is None:
        return
    payload["tool_name"] = call["tool_name"] or first_text(payload.get("tool_name")) or "exec_command"
    payload["tool_input"] = call["tool_input"] or {}
    payload["sandbox_permissions"] = "require_escalated"
    if call["call_id"]:
        payload["permission_request_id"] = call["call_id"]
        payload["call_id"] = call["call_id"]
    command = payload["tool_input"].get("cmd")
    log("escalation enrich OK tool=%s cmd=%s" % (payload["tool_name"],
                                                   command[:120] if isinstance(command, str) else ""))


def canonical_session_id(payload):
    path = payload.get("transcript_path")
    if isinstance(path, str) and path:
        name = os.path.basename(path)
        if name.endswith(".jsonl"):
            name = name[:-len(".jsonl")]
        parts = name.split("-")
        if len(parts) > 10:
            # rollout-<date>T<time>-<uuid>: the last five parts are the session's UUID.
            return "-".join(parts[6:11])
    return session_id_of(payload)


log("=== Codex PreToolUse permission hook started ===")
raw = read_stdin().strip()
log("stdin: " + raw[:200])
payload = read_payload(raw)
if not isinstance(payload, dict):
    sys.exit(0)
payload["event"] = "PreToolUse"
payload["agent_type"] = "Codex"
payload["ts"] = int(time.time())
fill_session_id(payload, payload.get("sessionId"), env("CODEX_SESSION_ID"))
fill_cwd(payload, "CODEX_CWD")
enrich_with_pending_escalation(payload)
raw_session_id = session_id_of(payload)
payload["session_id"] = canonical_session_id(payload)
add_superset_ids(payload)
add_terminal_tty(payload)
add_terminal_pgrp(payload)
log("sid_raw=%s canonical_sid=%s tty=%s pgrp=%s pane=%s" % (
    value_or_none(raw_session_id), value_or_none(payload["session_id"]),
    value_or_none(payload.get("terminal_tty")), value_or_none(payload.get("terminal_pgrp")),
    value_or_none(payload.get("superset_pane_id"))))
send(payload, log)
log("exiting (non-blocking)")
VESTIBROOK_PY_END
python3 -S -c "$VESTIBROOK_PY" 2>/dev/null
exit 0
