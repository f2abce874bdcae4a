#!/usr/bin/env python3
"""Record one exchange with the real `codex app-server`, speaking exactly what the app sends, for
the stand-in server to replay. Test tooling: never run by the tests.

  record.py OUT.jsonl --codex PATH --cwd DIR --prompt TEXT [--answer accept|decline]
            [--listen stdio|unix] [--reattach FIRST_PROMPT]

--listen unix serves on a socket (unix://) and talks WebSocket to it. --reattach runs a first
turn with FIRST_PROMPT, closes the connection and sends the recorded turn on a second one, after
thread/resume, as the app does for a session it knows again after a restart; only the second
connection is recorded. (A thread without a turn has no rollout yet, and the real server refuses
to resume it.)

HOME, CODEX_HOME and the model provider come from the environment (run it in a throwaway home
whose provider is a scripted model on loopback). Each line of OUT is {"dir": "send"|"recv",
"msg": ...}; the run stops at turn/completed.
"""
import argparse
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # leave no cache in the source tree
import websocket  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--codex", required=True)
    ap.add_argument("--cwd", required=True)
    ap.add_argument("--prompt", required=True)
    ap.add_argument("--answer", default="accept")
    ap.add_argument("--listen", default="stdio", choices=("stdio", "unix"))
    ap.add_argument("--reattach", metavar="FIRST_PROMPT")
    a = ap.parse_args()
    socket_path = os.path.join(tempfile.mkdtemp(), "app-server.sock")
    address = "stdio://" if a.listen == "stdio" else "unix://" + socket_path
    proc = subprocess.Popen([a.codex, "app-server", "--listen", address], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1,
                            cwd=a.cwd)
    current = {}

    def reader(read, lines):
        while True:
            text = read()
            if text is None:
                break
            if text.strip():
                lines.put(json.loads(text))
        lines.put(None)

    def open_connection():
        current["lines"] = queue.Queue()
        if a.listen == "stdio":
            current["write"] = lambda text: (proc.stdin.write(text + "\n"), proc.stdin.flush())
            threading.Thread(target=reader, args=(proc.stdout.readline, current["lines"]), daemon=True).start()
            return
        for _ in range(200):
            if os.path.exists(socket_path):
                break
            time.sleep(0.05)
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(socket_path)
        messages = websocket.connect(sock)
        current["write"] = messages.write
        current["close"] = messages.close

        def read():
            message = messages.read()
            return None if message is None else message.decode()

        threading.Thread(target=reader, args=(read, current["lines"]), daemon=True).start()

    open_connection()
    log = open(a.out, "w", encoding="utf-8")
    def send(msg):
        log.write(json.dumps({"dir": "send", "msg": msg}) + "\n")
        current["write"](json.dumps(msg, separators=(",", ":")))

    def wait(pred, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            msg = current["lines"].get(timeout=end - time.time())
            if msg is None:
                raise RuntimeError("server closed")
            log.write(json.dumps({"dir": "recv", "msg": msg}) + "\n")
            method = msg.get("method", "")
            if "id" in msg and method:
                answer(msg)
            if pred(msg):
                return msg
        raise TimeoutError()

    def answer(msg):
        method = msg["method"]
        allow = a.answer == "accept"
        if method in ("execCommandApproval", "applyPatchApproval"):
            result = {"decision": "approved" if allow else "denied"}
        elif method == "item/permissions/requestApproval":
            result = {"permissions": msg["params"].get("permissions", {}) if allow else {}, "scope": "turn"}
        else:
            result = {"decision": "accept" if allow else "decline"}
        send({"id": msg["id"], "result": result})

    send({"id": 1, "method": "initialize", "params": {"clientInfo": {"name": "Vestibrook", "version": "dev"}}})
    wait(lambda m: m.get("id") == 1 and "method" not in m)
    send({"method": "initialized"})
    send({"id": 2, "method": "thread/start", "params": {"cwd": a.cwd, "sandbox": "workspace-write",
                                                         "approvalPolicy": "on-request"}})
    thread = wait(lambda m: m.get("id") == 2 and "method" not in m)["result"]["thread"]["id"]
    if a.reattach:
        send({"id": 3, "method": "turn/start", "params": {"threadId": thread, "cwd": a.cwd,
                                                           "input": [{"type": "text", "text": a.reattach}]}})
        wait(lambda m: m.get("method") == "turn/completed", 120)
        current["close"]()
        time.sleep(0.5)
        log.seek(0)
        log.truncate()
        open_connection()
        send({"id": 1, "method": "initialize", "params": {"clientInfo": {"name": "Vestibrook", "version": "dev"}}})
        wait(lambda m: m.get("id") == 1 and "method" not in m)
        send({"method": "initialized"})
        send({"id": 2, "method": "thread/resume", "params": {"threadId": thread, "excludeTurns": True}})
        wait(lambda m: m.get("id") == 2 and "method" not in m)
    send({"id": 3, "method": "turn/start", "params": {"threadId": thread, "cwd": a.cwd,
                                                       "input": [{"type": "text", "text": a.prompt}]}})
    wait(lambda m: m.get("method") == "turn/completed", 120)
    log.close()
    if "close" in current:
        current["close"]()
        proc.terminate()
    proc.stdin.close()
    proc.wait(timeout=20)


if __name__ == "__main__":
    main()
