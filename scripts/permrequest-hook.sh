#!/bin/bash
# Vestibrook permission hook: sends the permission request to the Vestibrook app, waits
# for the user's decision in a response file and hands it back to the agent.
# Written by the app at every start; local edits are replaced.
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@

log = permhook_logger("")


def unlink_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def read_response(path, expected_hash, legacy):
    """The decision in a response file, or None. The file is used up either way."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    except OSError:
        # A symbolic link (or worse) where the app writes plain files: never follow it.
        log("ignoring response file that is not a regular file of this user")
        unlink_quietly(path)
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid():
            log("ignoring response file that is not a regular file of this user")
            unlink_quietly(path)
            return None
        data = os.read(fd, 65536)
    finally:
        os.close(fd)
    unlink_quietly(path)
    text = data.decode("utf-8", "replace").strip()
    try:
        response = json.loads(text)
    except ValueError:
        return text if text in ("allow", "deny") else None
    if not isinstance(response, dict):
        return None
    file_hash = first_text(response.get("dedup_hash"), response.get("dedupHash"))
    if file_hash and file_hash != expected_hash:
        if legacy:
            log("ignoring stale legacy response hash=%s expected=%s" % (file_hash, expected_hash))
        else:
            log("ignoring response hash=%s expected=%s" % (file_hash, expected_hash))
        return None
    decision = first_text(response.get("decision"), response.get("behavior"))
    return decision if decision in ("allow", "deny") else None


def wait_for_decision(response_path, legacy_path, expected_hash):
    while True:
        try:
            if runtime_dir_is_private():
                decision = None
                if os.path.lexists(response_path):
                    decision = read_response(response_path, expected_hash, False)
                elif os.path.lexists(legacy_path):
                    decision = read_response(legacy_path, expected_hash, True)
                if decision:
                    return decision
        except Exception as error:
            log("response-file read error: %s" % error)
        time.sleep(0.5)


log("=== PermissionRequest hook (blocking) ===")
raw = read_stdin().strip()
log("stdin: " + raw[:200])
payload = read_payload(raw)
if not isinstance(payload, dict):
    log("input is not a JSON object; not waiting")
    sys.exit(0)
payload["event"] = first_text(payload.get("event"), payload.get("hook_event_name"),
                              env("CLAUDE_HOOK_EVENT_NAME")) or "PermissionRequest"
payload["ts"] = int(time.time())
fill_session_id(payload, payload.get("sessionId"), env("CLAUDE_SESSION_ID"))
fill_cwd(payload, "CLAUDE_CWD")
add_superset_ids(payload)
add_terminal_tty(payload)
add_terminal_pgrp(payload)

session_id = session_id_of(payload)
short_id = session_id[:8]
log("sid=%s sid8=%s tty=%s pgrp=%s pane=%s" % (
    value_or_none(session_id), value_or_none(short_id), value_or_none(payload.get("terminal_tty")),
    value_or_none(payload.get("terminal_pgrp")), value_or_none(payload.get("superset_pane_id"))))

tool_name = tool_name_of(payload)
description = description_of(payload)
request_hash = dedup_hash(tool_name, description)
log("tool=%s desc=%s hash=%s" % (tool_name, description[:80], request_hash))

if not SAFE_SESSION_PART.match(short_id):
    # The id would become part of a file name; the agent asks the user itself instead.
    log("session id unusable in a file name; not waiting")
    send(payload, log)
    sys.exit(0)

response_path = os.path.join(RUNTIME_DIR, "vestibrook-perm-%s-%s.response" % (short_id, request_hash))
legacy_path = os.path.join(RUNTIME_DIR, "vestibrook-perm-%s.response" % short_id)
if runtime_dir_is_private() and os.path.lexists(response_path):
    unlink_quietly(response_path)
    log("cleared stale response file")

send(payload, log)
decision = wait_for_decision(response_path, legacy_path, request_hash)
log("emitting decision=" + decision)
print(json.dumps({"hookSpecificOutput": {"hookEventName": "PermissionRequest",
                                         "decision": {"behavior": decision}}}), flush=True)
VESTIBROOK_PY_END
python3 -c "$VESTIBROOK_PY" 2>/dev/null
