// Vestibrook plug-in for OpenCode: forwards session, prompt and tool events to the
// Vestibrook app. Written by the app at every start; local edits are replaced.
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const RUNTIME_DIR = __VESTIBROOK_RUNTIME_DIR__;
const SOCKET_PATH = path.join(RUNTIME_DIR, "vestibrook.sock");
const SEND_TIMEOUT_MS = 2000;

// The socket is trusted only inside a real folder of this user that nobody else can enter.
function runtimeDirIsPrivate() {
  try {
    const st = fs.lstatSync(RUNTIME_DIR);
    const ownUid = typeof process.getuid === "function" ? process.getuid() : st.uid;
    return st.isDirectory() && st.uid === ownUid && (st.mode & 0o077) === 0;
  } catch {
    return false;
  }
}

// Never fails towards OpenCode: errors and a silent socket only end the send.
function send(payload) {
  return new Promise((resolve) => {
    if (!runtimeDirIsPrivate()) {
      resolve();
      return;
    }
    let finished = false;
    let timer = null;
    let socket = null;
    const finish = () => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      if (socket) socket.destroy();
      resolve();
    };
    timer = setTimeout(finish, SEND_TIMEOUT_MS);
    socket = net.createConnection(SOCKET_PATH, () => {
      socket.end(JSON.stringify(payload) + "\n", finish);
    });
    socket.on("error", finish);
  });
}

function basePayload(event, context) {
  const ctx = context || {};
  return {
    event,
    session_id: ctx.sessionId || "",
    cwd: ctx.cwd || process.cwd(),
    agent_type: "OpenCode",
    ts: Math.floor(Date.now() / 1000),
  };
}

export default {
  name: "vestibrook",
  version: "1.0.0",
  hooks: {
    async onSessionStart(context) {
      await send(basePayload("SessionStart", context));
    },
    async onSessionEnd(context) {
      await send(basePayload("SessionEnd", context));
    },
    async onUserPromptSubmit(context) {
      await send({ ...basePayload("UserPromptSubmit", context), prompt: (context && context.prompt) || "" });
    },
    async onPreToolUse(context) {
      await send({
        ...basePayload("PreToolUse", context),
        tool_name: (context && context.toolName) || "",
        tool_input: (context && context.toolInput) || "",
      });
    },
    async onPostToolUse(context) {
      await send({ ...basePayload("PostToolUse", context), tool_name: (context && context.toolName) || "" });
    },
    async onStop(context) {
      await send(basePayload("Stop", context));
    },
  },
};
