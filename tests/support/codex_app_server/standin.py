#!/usr/bin/env python3
"""A scripted stand-in for `codex app-server`, on standard input and output or, given
`--listen unix://PATH` as the real server is, as a WebSocket server on that Unix socket (0600,
removed when it ends; connections are served one after another).

  standin.py SCRIPT.jsonl RECEIVED.jsonl [--exit-after METHOD] [--silent]
             [--approval JSON] [app-server] [--listen URL]

SCRIPT is a recording of the real server (lines {"dir": "send"|"recv", "msg": ...}, as
record.py writes them). For every message the client sends, the stand-in takes the next
recorded "send" line (which must have the same method, or be a reply), then writes the "recv"
lines that followed it, with the ids of responses rewritten to the client's request ids.
Every line the client sends is appended to RECEIVED. --exit-after METHOD closes the connection
once that method arrived; --silent reads but never answers; --approval JSON replaces the method
and params of the recorded approval request (its thread id is kept).
"""
import json
import os
import signal
import socket
import sys

sys.dont_write_bytecode = True  # the tests run it from the source tree: leave no cache there
import websocket  # noqa: E402


def options(argv):
    opts = {"script": argv[1], "received": argv[2], "exit_after": None, "silent": False, "approval": None,
            "listen": "stdio://"}
    rest = argv[3:]
    while rest:
        word = rest.pop(0)
        if word == "--exit-after":
            opts["exit_after"] = rest.pop(0)
        elif word == "--silent":
            opts["silent"] = True
        elif word == "--approval":
            opts["approval"] = json.loads(rest.pop(0))
        elif word == "--listen":
            opts["listen"] = rest.pop(0)
    return opts


def kind(msg):
    return msg.get("method") or "reply"


def stdio():
    """One connection: standard input and output."""
    def write(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    yield (line for line in sys.stdin), write


def unix_socket(path):
    """Each WebSocket connection to `path` in turn."""
    server = socket.socket(socket.AF_UNIX)
    # Bound under another name and moved into place once listening: a client that dials as soon
    # as the path exists is never refused.
    bound = path + "~"
    old = os.umask(0o177)
    server.bind(bound)
    os.umask(old)
    server.listen(4)
    os.rename(bound, path)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            conn, _ = server.accept()
            messages = websocket.accept(conn)
            if messages is None:
                conn.close()
                continue
            yield iter(lambda: (messages.read() or b"").decode(), ""), messages.write
            conn.close()
    finally:
        os.unlink(path)


def with_approval(msg, approval):
    if not approval or "id" not in msg or not msg.get("method", "").endswith(("requestApproval", "Approval")):
        return msg
    thread = msg["params"].get("threadId")
    params = dict(approval["params"])
    for key in ("threadId", "conversationId"):
        if key in params:
            params[key] = thread
    return {"id": msg["id"], "method": approval["method"], "params": params}


def main():
    opts = options(sys.argv)
    script = [json.loads(line) for line in open(opts["script"], encoding="utf-8") if line.strip()]
    position = 0
    ids = {}
    received = open(opts["received"], "a", encoding="utf-8")
    listen = opts["listen"]
    connections = unix_socket(listen[len("unix://"):]) if listen.startswith("unix://") else stdio()
    for lines, write in connections:
        for line in lines:
            if not line.strip():
                continue
            msg = json.loads(line)
            received.write(json.dumps(msg) + "\n")
            received.flush()
            if opts["exit_after"] == kind(msg):
                return 0
            if opts["silent"]:
                continue
            while position < len(script) and script[position]["dir"] != "send":
                position += 1
            if position == len(script) or kind(script[position]["msg"]) != kind(msg):
                sys.stderr.write("stand-in: unexpected %s\n" % kind(msg))
                return 1
            recorded = script[position]["msg"]
            if "id" in recorded and "method" in recorded:
                ids[recorded["id"]] = msg["id"]
            position += 1
            while position < len(script) and script[position]["dir"] == "recv":
                out = dict(script[position]["msg"])
                if "method" not in out and out.get("id") in ids:
                    out["id"] = ids[out["id"]]
                write(json.dumps(with_approval(out, opts["approval"]), separators=(",", ":")))
                position += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
