# Shared by the Vestibrook hook scripts: the Python stand-in for the compiled helper
# (vestibrook-hook), used where the helper is missing, and the toolbox of the Codex
# permission hook. It takes the same options as the helper and behaves alike. The
# installer puts this text into every script and fills in the app's private runtime folder.
import json
import os
import socket
import stat
import sys
import time

RUNTIME_DIR = __VESTIBROOK_RUNTIME_DIR__
SOCKET_PATH = os.path.join(RUNTIME_DIR, "vestibrook.sock")
SEND_TIMEOUT = 2
RETRY_PAUSE = 0.005
ACKNOWLEDGEMENT_TIMEOUT = 2
DEFAULT_WAIT = 600
RESPONSE_FILE_POLL = 0.5
LOG_SIZE_CAP = 8 * 1024 * 1024


def runtime_dir_is_private():
    # The app's socket and files are trusted only inside a real folder of this user that
    # nobody else can enter; anything else could be another user's trap.
    try:
        st = os.lstat(RUNTIME_DIR)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and (st.st_mode & 0o077) == 0


def read_stdin():
    try:
        return sys.stdin.buffer.read().decode("utf-8", "replace")
    except (OSError, ValueError):
        return ""


MEMBER_LIMIT = 10000
# Kept wherever they come in a payload, beyond MEMBER_LIMIT: the members the app reads.
NEEDED_KEYS = frozenset(__VESTIBROOK_NEEDED_KEYS__)


def number_the_app_reads(text, parse):
    """A JSON number, or its text when the app, which reads numbers as doubles, could not:
    beyond a double's range, or a non-zero number that comes out as 0."""
    value = float(text)
    mantissa = text.lower().partition("e")[0]
    if value in (float("inf"), float("-inf")) or (value == 0 and mantissa.strip("-0.")):
        return text
    return parse(text)


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


def read_payload(text):
    """The hook input as parsed JSON; an empty object when it is empty or not JSON. Of an
    object, the needed keys and the first MEMBER_LIMIT others are kept."""
    text = text.strip()
    if not text:
        return {}
    try:
        payload = json.loads(text, parse_constant=refuse_constant,
                             parse_float=lambda number: number_the_app_reads(number, float),
                             parse_int=lambda number: number_the_app_reads(number, int))
    except (ValueError, RecursionError):
        return {}
    if isinstance(payload, dict) and len(payload) > MEMBER_LIMIT:
        others = [key for key in payload if key not in NEEDED_KEYS][MEMBER_LIMIT:]
        for key in others:
            del payload[key]
    return payload


def env(name):
    return os.environ.get(name, "")


def first_text(*values):
    for value in values:
        if isinstance(value, str) and value:
            return value
    return ""


def current_dir():
    try:
        return os.getcwd()
    except OSError:
        return ""


def fill_session_id(payload, *sources):
    # A payload that names its session, even with an empty id, keeps it.
    if "session_id" not in payload:
        session_id = first_text(*sources)
        if session_id:
            payload["session_id"] = session_id


def fill_cwd(payload, *variables):
    if "cwd" not in payload:
        payload["cwd"] = first_text(*(env(name) for name in variables)) or current_dir()


def add_superset_ids(payload):
    for variable, member in (("SUPERSET_PANE_ID", "superset_pane_id"),
                             ("SUPERSET_TAB_ID", "superset_tab_id"),
                             ("SUPERSET_WORKSPACE_ID", "superset_workspace_id")):
        value = env(variable)
        if value and not payload.get(member):
            payload[member] = value


def process_stat(process):
    """The parent and the tty_nr (0 without a controlling terminal) of /proc/<process>/stat;
    None when it cannot be read."""
    try:
        with open("/proc/%s/stat" % process, "rb") as handle:
            # The command name may hold blanks and parentheses; the fields follow its last ')'.
            fields = handle.read().rsplit(b")", 1)[1].split()
        return int(fields[1]), int(fields[4])
    except (OSError, IndexError, ValueError):
        return None


def nearest_terminal_number():
    """The controlling terminal of this process or, without one, of its nearest ancestor that
    has one: agents start their hooks through a shell in a session of its own, below the agent
    that holds the user's terminal. 0 when none is found within a few generations."""
    process = "self"
    for _ in range(16):
        found = process_stat(process)
        if found is None:
            return 0
        parent, terminal = found
        if terminal != 0:
            return terminal
        # init and the kernel's threads hold no terminal.
        if parent <= 1:
            return 0
        process = str(parent)
    return 0


def terminal_tty():
    """Standard input's terminal, else the controlling terminal of the hook or of its nearest
    ancestor that has one (agents usually start hooks without one), read from /proc without
    starting a process; empty when there is none."""
    try:
        if os.isatty(0):
            return os.ttyname(0)
    except OSError:
        pass
    number = nearest_terminal_number()
    if number == 0:
        return ""
    major = (number >> 8) & 0xFFF
    minor = (number & 0xFF) | ((number >> 12) & 0xFFF00)
    if 136 <= major <= 143:
        path = "/dev/pts/%d" % ((major - 136) * 256 + minor)
    elif major == 4 and minor < 64:
        path = "/dev/tty%d" % minor
    else:
        return ""
    try:
        st = os.stat(path)
    except OSError:
        return ""
    if stat.S_ISCHR(st.st_mode) and os.major(st.st_rdev) == major and os.minor(st.st_rdev) == minor:
        return path
    return ""


def add_terminal_tty(payload):
    tty = terminal_tty()
    if tty:
        payload["terminal_tty"] = tty


def add_terminal_pgrp(payload):
    try:
        payload["terminal_pgrp"] = os.getpgrp()
    except OSError:
        pass


def connect(log=None):
    """A connection to the app, or None. No socket file means no app; a refused
    connection is tried once more after a short pause, in case the app is restarting."""
    if not runtime_dir_is_private():
        if log:
            log("socket skipped: runtime folder missing or not private")
        return None
    if not os.path.lexists(SOCKET_PATH):
        if log:
            log("socket skipped: the app is not running")
        return None
    for attempt in (1, 2):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(SEND_TIMEOUT)
            sock.connect(SOCKET_PATH)
            return sock
        except OSError as error:
            sock.close()
            if log:
                log("socket attempt %d FAIL %s" % (attempt, error))
            if not isinstance(error, (ConnectionRefusedError, BlockingIOError)):
                return None
            if attempt == 1:
                time.sleep(RETRY_PAUSE)
    return None


def send_on(sock, payload, log=None):
    try:
        sock.sendall((json.dumps(payload) + "\n").encode("utf-8"))
    except OSError as error:
        if log:
            log("socket send FAIL %s" % error)
        return False
    if log:
        log("socket OK")
    return True


def send(payload, log=None):
    """One JSON line to the app's socket; the event is given up when the app is away."""
    sock = connect(log)
    if sock is None:
        return False
    try:
        return send_on(sock, payload, log)
    finally:
        sock.close()


def write_private_file(name, data):
    """Replaces a file of the runtime folder in one step, readable by this user only."""
    import tempfile  # only the status line needs it; every event would pay for it
    if not runtime_dir_is_private():
        return False
    fd, temporary = tempfile.mkstemp(dir=RUNTIME_DIR, prefix="." + name + ".")
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
        os.replace(temporary, os.path.join(RUNTIME_DIR, name))
        return True
    except OSError:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        return False


def rotate_log_before(path, line_bytes):
    # Moves a log the line would take past its cap to "<path>.1", as the app does with its own.
    try:
        status = os.lstat(path)
    except OSError:
        return
    if stat.S_ISREG(status.st_mode) and status.st_size > 0 and status.st_size + line_bytes > LOG_SIZE_CAP:
        os.rename(path, path + ".1")


def permhook_logger(prefix):
    path = os.path.join(RUNTIME_DIR, "vestibrook-permhook.log")

    def log(message):
        if not runtime_dir_is_private():
            return
        line = (time.strftime("%H:%M:%S") + " " + prefix + message + "\n").encode("utf-8", "replace")
        try:
            rotate_log_before(path, len(line))
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
            try:
                os.write(fd, line)
            finally:
                os.close(fd)
        except OSError:
            pass

    return log


def value_or_none(value):
    return "none" if value in (None, "") else str(value)


def session_id_of(payload):
    session_id = payload.get("session_id")
    return session_id if isinstance(session_id, str) else ""


# ---- The identity of a permission request, shared with the app -----------------------

TOOL_NAME_KEYS = ("tool_name", "tool")
TOOL_INPUT_KEYS = ("tool_input", "input")
DESCRIPTION_KEYS_IN_TOOL_INPUT = ("command", "cmd", "file_path", "pattern", "description", "prompt",
                                  "justification")
DESCRIPTION_KEYS_IN_PAYLOAD = ("description", "command", "cmd", "justification")


def tool_name_of(payload):
    return first_text(*(payload.get(key) for key in TOOL_NAME_KEYS))


def description_of(payload):
    tool_input = next((payload[key] for key in TOOL_INPUT_KEYS if isinstance(payload.get(key), dict)), {})
    return (first_text(*(tool_input.get(key) for key in DESCRIPTION_KEYS_IN_TOOL_INPUT))
            or first_text(*(payload.get(key) for key in DESCRIPTION_KEYS_IN_PAYLOAD)))


def dedup_hash(tool_name, description):
    import hashlib  # loading it costs more than a whole forwarded event
    data = (tool_name + "|" + description).encode("utf-8", "surrogatepass")
    try:
        digest = hashlib.md5(data, usedforsecurity=False)
    except TypeError:
        digest = hashlib.md5(data)
    return digest.hexdigest()[:16]


# ---- The blocking permission request ---------------------------------------------------

def unlink_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def read_response_file(path, expected_hash, log):
    """The decision in the request's response file, or None. The file is used up either way."""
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
    # Only an answer that names this request's hash counts: a bare "allow" or a hashless
    # object could have been meant for any request.
    try:
        response = json.loads(text)
    except (ValueError, RecursionError):
        response = None
    if not isinstance(response, dict):
        log("ignoring response that is not a decision object")
        return None
    file_hash = first_text(response.get("dedup_hash"), response.get("dedupHash"))
    if file_hash != expected_hash:
        log("ignoring response hash=%s expected=%s" % (file_hash or "none", expected_hash))
        return None
    behavior = first_text(response.get("decision"), response.get("behavior"))
    return (behavior, "") if behavior in ("allow", "deny") else None


class Replies:
    """The lines the app writes back on the request's connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def next(self, timeout):
        """("line", object), ("closed", None) or ("timeout", None)."""
        import select
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if self.closed:
                return "closed", None
            if remaining <= 0:
                return "timeout", None
            try:
                ready, _, _ = select.select([self.sock], [], [], remaining)
                if not ready:
                    return "timeout", None
                chunk = self.sock.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        try:
            reply = json.loads(line.decode("utf-8", "replace"))
        except (ValueError, RecursionError):
            reply = None
        return "line", reply if isinstance(reply, dict) else {}


def wait_limit():
    try:
        seconds = int(env("VESTIBROOK_PERMISSION_WAIT"))
    except ValueError:
        return DEFAULT_WAIT
    return seconds if 0 < seconds <= 86400 else DEFAULT_WAIT


def leave_to_the_agent(log, why):
    log("no decision (%s); the agent asks itself" % why)
    return None


def wait_for_decision(sock, request_id, expected_hash, log):
    replies = Replies(sock)
    state, ack = replies.next(ACKNOWLEDGEMENT_TIMEOUT)
    if state != "line" or ack.get("hook_request_id") != request_id:
        return leave_to_the_agent(log, "no acknowledgement")
    if ack.get("decision") in ("allow", "deny"):
        return ack["decision"], first_text(ack.get("reason"))  # decided as soon as it was taken up
    if ack.get("status") != "waiting":
        return leave_to_the_agent(log, "the app does not take it up")
    log("acknowledged request=" + request_id)
    response_path = os.path.join(RUNTIME_DIR, "vestibrook-perm-%s.response" % request_id)
    limit = wait_limit()
    deadline = time.monotonic() + limit
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return leave_to_the_agent(log, "none within %d s" % limit)
        state, reply = replies.next(min(remaining, RESPONSE_FILE_POLL))
        if state == "closed":
            return leave_to_the_agent(log, "the app closed the connection")
        if state == "line":
            if reply.get("hook_request_id") != request_id:
                continue
            if reply.get("status") == "ended":
                return leave_to_the_agent(log, "the app ended the request")
            behavior = reply.get("decision")
            if behavior in ("allow", "deny"):
                return behavior, first_text(reply.get("reason"))
        elif runtime_dir_is_private():
            decision = read_response_file(response_path, expected_hash, log)
            if decision:
                return decision


def ask_app(payload, log):
    """Sends the permission request under a fresh request id and waits for the app's
    decision on the same connection (or in the request's own response file)."""
    tool_name = tool_name_of(payload)
    description = description_of(payload)
    request_hash = dedup_hash(tool_name, description)
    log("tool=%s desc=%s hash=%s" % (tool_name, description[:80], request_hash))
    request_id = os.urandom(16).hex()
    payload["hook_request_id"] = request_id
    sock = connect(log)
    if sock is None or not send_on(sock, payload, log):
        if sock is not None:
            sock.close()
        return leave_to_the_agent(log, "the app is not reachable")
    try:
        return wait_for_decision(sock, request_id, request_hash, log)
    finally:
        sock.close()


def hook_output(behavior, reason):
    decision = {"behavior": behavior}
    if behavior == "deny" and reason:
        decision["message"] = reason
    return json.dumps({"hookSpecificOutput": {"hookEventName": "PermissionRequest", "decision": decision}})


# ---- The helper's command line ---------------------------------------------------------

def parse_options(argv):
    options = {"mode": argv[0] if argv else "", "event": None, "session": [], "cwd": [], "agent": "",
               "superset": False, "tty": False, "pgrp": False, "log": None, "banner": "", "farewell": ""}
    arguments = iter(argv[1:])
    for name in arguments:
        if name in ("--superset", "--tty", "--pgrp"):
            options[name[2:]] = True
            continue
        value = next(arguments, "")
        if name in ("--event", "--session", "--cwd"):
            options[name[2:]] = value.split(",")
        elif name in ("--agent", "--log", "--banner", "--farewell"):
            options[name[2:]] = value
    return options


def source_text(payload, source):
    if source.startswith("$"):
        return env(source[1:])
    if source.startswith("="):
        return source[1:]
    return payload.get(source)


def complete_payload(payload, options):
    if options["event"]:
        payload["event"] = first_text(*(source_text(payload, source) for source in options["event"]))
    if options["agent"]:
        payload["agent_type"] = options["agent"]
    payload["ts"] = int(time.time())
    fill_session_id(payload, *(source_text(payload, source) for source in options["session"]))
    if "cwd" not in payload:
        payload["cwd"] = first_text(*(source_text(payload, source) for source in options["cwd"])) or current_dir()
    if options["superset"]:
        add_superset_ids(payload)
    if options["tty"]:
        add_terminal_tty(payload)
    if options["pgrp"]:
        add_terminal_pgrp(payload)


def log_placement(log, payload, options):
    session_id = session_id_of(payload)
    line = "sid=%s sid8=%s tty=%s" % (value_or_none(session_id), value_or_none(session_id[:8]),
                                      value_or_none(payload.get("terminal_tty")))
    if options["pgrp"]:
        line += " pgrp=%s pane=%s" % (value_or_none(payload.get("terminal_pgrp")),
                                      value_or_none(payload.get("superset_pane_id")))
    log(line)


def forward(options):
    log = permhook_logger(options["log"]) if options["log"] is not None else (lambda message: None)
    if options["banner"]:
        log(options["banner"])
    raw = read_stdin().strip()
    log("stdin: " + raw[:200])
    payload = read_payload(raw)
    if not isinstance(payload, dict):
        if options["mode"] == "ask":
            log("input is not a JSON object; not waiting")
        return
    complete_payload(payload, options)
    log_placement(log, payload, options)
    if options["mode"] == "ask":
        decision = ask_app(payload, log)
        if decision:
            log("emitting decision=" + decision[0])
            print(hook_output(*decision), flush=True)
    else:
        send(payload, log)
    if options["farewell"]:
        log(options["farewell"])


def keep_rate_limits(text):
    status = read_payload(text)
    rate_limits = status.get("rate_limits") if isinstance(status, dict) else None
    if rate_limits:
        write_private_file("vestibrook-rl.json", json.dumps(rate_limits).encode("utf-8"))


def run_users_status_line(data):
    """Runs the user's own status-line command with bash; its exit status, 0 without one."""
    command = env("VESTIBROOK_STATUSLINE_ORIG")
    if not command:
        return 0
    import subprocess  # only the status line needs it; every event would pay for it
    try:
        status = subprocess.run(["bash", "-c", command], input=data.rstrip(b"\n") + b"\n").returncode
    except OSError:
        return 127
    return 128 - status if status < 0 else status


def status_line():
    try:
        data = sys.stdin.buffer.read()
    except (OSError, ValueError):
        data = b""
    try:
        keep_rate_limits(data.decode("utf-8", "replace"))
    except Exception:
        pass  # the user's status line shows all the same
    return run_users_status_line(data)


def run(argv):
    """Runs the helper's command line; the exit status for the agent."""
    options = parse_options(argv)
    if options["mode"] == "statusline":
        return status_line()
    if options["mode"] in ("send", "ask"):
        forward(options)
    return 0
