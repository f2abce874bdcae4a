#!/usr/bin/env python3
"""Record one exchange with the real `codex app-server` over stdio, speaking exactly what the
app sends, for the stand-in server to replay. Test tooling: never run by the tests.

  record.py OUT.jsonl --codex PATH --cwd DIR --prompt TEXT [--answer accept|decline]
            [--approval-method item|legacy]

HOME, CODEX_HOME and the model provider come from the environment (run it in a throwaway home
whose provider is a scripted model on loopback). Each line of OUT is {"dir": "send"|"recv",
"msg": ...}; the run stops at turn/completed.
"""
import argparse
import json
import queue
import subprocess
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--codex", required=True)
    ap.add_argument("--cwd", required=True)
    ap.add_argument("--prompt", required=True)
    ap.add_argument("--answer", default="accept")
    a = ap.parse_args()
    proc = subprocess.Popen([a.codex, "app-server", "--listen", "stdio://"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1,
                            cwd=a.cwd)
    lines = queue.Queue()

    def reader():
        for line in proc.stdout:
            if line.strip():
                lines.put(json.loads(line))
        lines.put(None)

    threading.Thread(target=reader, daemon=True).start()
    with open(a.out, "w", encoding="utf-8") as log:
        def send(msg):
            log.write(json.dumps({"dir": "send", "msg": msg}) + "\n")
            proc.stdin.write(json.dumps(msg, separators=(",", ":")) + "\n")
            proc.stdin.flush()

        def wait(pred, timeout=60):
            end = time.time() + timeout
            while time.time() < end:
                msg = lines.get(timeout=end - time.time())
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
        send({"id": 3, "method": "turn/start", "params": {"threadId": thread, "cwd": a.cwd,
                                                           "input": [{"type": "text", "text": a.prompt}]}})
        wait(lambda m: m.get("method") == "turn/completed", 120)
    proc.stdin.close()
    proc.wait(timeout=20)


if __name__ == "__main__":
    main()
