# Shared by the Vestibrook hook scripts. The installer puts this text into every script
# and fills in the app's private runtime folder.
import hashlib
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import time

RUNTIME_DIR = __VESTIBROOK_RUNTIME_DIR__
SOCKET_PATH = os.path.join(RUNTIME_DIR, "vestibrook.sock")
SAFE_SESSION_PART = re.compile(r"[A-Za-z0-9._-]*\Z")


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


def read_payload(text):
    """The hook input as parsed JSON; an empty object when it is empty or not JSON."""
    text = text.strip()
    if not text:
        return {}
    try:
        return json.loads(text)
    except ValueError:
        return {}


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


def probe(arguments):
    try:
        result = subprocess.run(arguments, capture_output=True, timeout=2)
    except (OSError, subprocess.SubprocessError):
        return ""
    return result.stdout.decode("utf-8", "replace").strip()


def add_terminal_tty(payload):
    tty = probe(["/usr/bin/tty"])
    if tty and "not a tty" not in tty:
        payload["terminal_tty"] = tty
        return
    # The agent feeds hooks through a pipe, so ask for the terminal of the hook's shell.
    name = probe(["/bin/ps", "-o", "tty=", "-p", str(os.getppid())])
    if name and name not in ("?", "??", "-"):
        payload["terminal_tty"] = name if name.startswith("/dev/") else "/dev/" + name


def add_terminal_pgrp(payload):
    try:
        payload["terminal_pgrp"] = os.getpgrp()
    except OSError:
        pass


def send(payload, log=None):
    """One JSON line to the app's socket; three tries, then the event is given up."""
    if not runtime_dir_is_private():
        if log:
            log("socket skipped: runtime folder missing or not private")
        return False
    line = (json.dumps(payload) + "\n").encode("utf-8")
    for attempt in (1, 2, 3):
        sock = None
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(2)
            sock.connect(SOCKET_PATH)
            sock.sendall(line)
            sock.close()
            if log:
                log("socket OK")
            return True
        except OSError as error:
            if sock is not None:
                sock.close()
            if log:
                log("socket attempt %d FAIL %s" % (attempt, error))
            if attempt < 3:
                time.sleep(0.1)
    return False


def write_private_file(name, data):
    """Replaces a file of the runtime folder in one step, readable by this user only."""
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


def permhook_logger(prefix):
    path = os.path.join(RUNTIME_DIR, "vestibrook-permhook.log")

    def log(message):
        if not runtime_dir_is_private():
            return
        line = time.strftime("%H:%M:%S") + " " + prefix + message + "\n"
        try:
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o600)
            try:
                os.write(fd, line.encode("utf-8", "replace"))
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


# The identity of a permission request, shared with the app that writes the response file.
def tool_name_of(payload):
    return first_text(payload.get("tool_name"), payload.get("tool"))


def description_of(payload):
    tool_input = payload.get("tool_input")
    if not isinstance(tool_input, dict):
        tool_input = {}
    return first_text(tool_input.get("command"), tool_input.get("file_path"),
                      payload.get("description"), payload.get("command"))


def dedup_hash(tool_name, description):
    data = (tool_name + "|" + description).encode("utf-8", "surrogatepass")
    try:
        digest = hashlib.md5(data, usedforsecurity=False)
    except TypeError:
        digest = hashlib.md5(data)
    return digest.hexdigest()[:16]
