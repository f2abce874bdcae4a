#!/usr/bin/env python3
"""Stands in for an agent asking questions in the terminal tests.

Draws a question menu the way the agent draws it, moves its cursor, ticks and submits on the
keys it gets, and appends every key it reads to the log file as hex ("KEY 1b5b42"), and every
answer it takes ("ANSWER colour=Blue"). Modes: "tabs" asks two questions in tabs (Colour, then
Place) and ends at a prompt; "multi" asks one multi-select question; "stuck" ignores Return.
"""
import os
import select
import sys
import termios
import tty

QUESTIONS = {
    "colour": ("Which colour should the banner use?", ["Red", "Blue", "Green", "Type something"]),
    "place": ("Where should the banner go?", ["Top", "Bottom"]),
    "extras": ("Which extras should the banner have?", ["Border", "Shadow", "Glow", "Icon"]),
}


class Tui:
    def __init__(self, mode, log_path):
        self.mode = mode
        self.log = open(log_path, "a", buffering=1)
        self.tabs = ["extras"] if mode == "multi" else ["colour", "place"]
        self.tab = 0
        self.cursor = 0
        self.ticked = set()
        self.typed = ""
        self.answers = []
        self.done = False

    def write(self, text):
        os.write(sys.stdout.fileno(), text.replace("\n", "\r\n").encode())

    def draw(self):
        out = ["\x1b[2J\x1b[H", " Claude Code v2.1.346", "", "❯ Pick a banner style", ""]
        if self.done:
            out += ["● Answers: " + ", ".join(self.answers), "", "─" * 100, "❯", "─" * 100,
                    "  ? for shortcuts"]
        else:
            name = self.tabs[self.tab]
            title, options = QUESTIONS[name]
            header = "  Ask  " + "   ".join(t.capitalize() for t in self.tabs) + "   Submit"
            out += ["─" * 100, header, "", "  " + title]
            for i, label in enumerate(options):
                marker = "❯" if i == self.cursor else " "
                if name == "extras":
                    label = ("[✔] " if i in self.ticked else "[ ] ") + label
                if label == "Type something" and self.typed:
                    label = self.typed
                out.append("  %s %d. %s" % (marker, i + 1, label))
            out += ["", "  ↑/↓ to navigate · ←/→ to switch · enter to select · esc to cancel"]
        self.write("\n".join(out) + "\n")

    def options(self):
        return QUESTIONS[self.tabs[self.tab]][1]

    def take(self, answer):
        self.answers.append(answer)
        self.log.write("ANSWER %s\n" % answer)
        self.cursor = 0
        self.typed = ""
        if self.tab + 1 < len(self.tabs):
            self.tab += 1
        else:
            self.done = True

    def key(self, key):
        self.log.write("KEY %s\n" % key.encode().hex())
        if self.done:
            return
        name = self.tabs[self.tab]
        options = self.options()
        free = options[self.cursor] == "Type something"
        if key == "\x1b[A":
            self.cursor = max(0, self.cursor - 1)
        elif key == "\x1b[B":
            self.cursor = min(len(options) - 1, self.cursor + 1)
        elif key == " " and name == "extras":
            self.ticked ^= {self.cursor}
        elif key == "\x1b[C" and name == "extras":
            self.cursor = -1  # on the Submit tab
        elif key == "\r" and self.mode != "stuck":
            if name == "extras":
                if self.cursor == -1:
                    self.take("extras=" + "+".join(options[i] for i in sorted(self.ticked)))
            elif free:
                self.take("%s=text:%s" % (name, self.typed))
            else:
                self.take("%s=%s" % (name, options[self.cursor]))
        elif free and key.isprintable():
            self.typed += key


def read_key(fd):
    data = os.read(fd, 1).decode(errors="replace")
    if data == "\x1b" and select.select([fd], [], [], 0.05)[0]:
        return data + os.read(fd, 2).decode(errors="replace")
    return data


def main():
    mode, log_path = sys.argv[1], sys.argv[2]
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    tui = Tui(mode, log_path)
    try:
        tui.draw()
        while True:
            key = read_key(fd)
            if not key:
                break
            tui.key(key)
            tui.draw()
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


if __name__ == "__main__":
    main()
