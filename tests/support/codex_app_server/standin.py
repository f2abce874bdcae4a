#!/usr/bin/env python3
"""A scripted stand-in for `codex app-server` on standard input and output.

  standin.py SCRIPT.jsonl RECEIVED.jsonl [--exit-after METHOD] [--silent]
             [--approval JSON] [ignored server arguments...]

SCRIPT is a recording of the real server (lines {"dir": "send"|"recv", "msg": ...}, as
record.py writes them). For every message the client sends, the stand-in takes the next
recorded "send" line (which must have the same method, or be a reply), then writes the "recv"
lines that followed it, with the ids of responses rewritten to the client's request ids.
Every line the client sends is appended to RECEIVED. --exit-after METHOD closes the connection
once that method arrived; --silent reads but never answers; --approval JSON replaces the method
and params of the recorded approval request (its thread id is kept).
"""
import json
import sys


def options(argv):
    opts = {"script": argv[1], "received": argv[2], "exit_after": None, "silent": False, "approval": None}
    rest = argv[3:]
    while rest:
        word = rest.pop(0)
        if word == "--exit-after":
            opts["exit_after"] = rest.pop(0)
        elif word == "--silent":
            opts["silent"] = True
        elif word == "--approval":
            opts["approval"] = json.loads(rest.pop(0))
    return opts


def kind(msg):
    return msg.get("method") or "reply"


def write(msg):
    sys.stdout.write(json.dumps(msg, separators=(",", ":")) + "\n")
    sys.stdout.flush()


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
    for line in sys.stdin:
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
            write(with_approval(out, opts["approval"]))
            position += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
