#!/usr/bin/python3
"""talven-chat as a person uses it, against the loopback services that with_services.sh starts
(it runs this script as the chat and appends the chat's arguments):

  with_services.sh --virtual-audio chat_console_test.py CASE TALVEN_CHAT [CHAT ARGS...]

CASE
  commands   through a pipe: every command answers visibly (a table of lines and what each
             must print), over-long lines are refused and not sent, answers stream as their
             pieces arrive
  terminal   on a pseudo-terminal read by a terminal emulator (pyte): notices and answer pieces
             that arrive while a line is being typed leave that line on the screen as it was, and
             it is submitted whole
"""

import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import fcntl
import time

import pyte

MAX_LINE = 4095
FIRST_PIECE = "Long ago the old kingdom"
SECOND_PIECE = "When the floods came"
failures = []


def fail(message):
    failures.append(message)
    print("FAILED: " + message, flush=True)


# --- through a pipe ---------------------------------------------------------------------------

# (line typed, what the chat must print in answer, in this order). The assistant starts open.
COMMANDS = [
    ("/wake", "  the assistant is already open ("),
    ("/say", "  /say needs the words to say: /say TEXT"),
    ("/mute", "  microphone muted: the voice chat hears nothing, /say included"),
    ("/say are you there", "  ! the microphone is muted: the voice chat hears nothing (/unmute)"),
    ("/unmute", "  microphone live: the voice chat hears you again"),
    ("/volume", re.compile(r"^  volume \d+ \(/volume N sets it, 0 to 100\)$")),
    ("/volume 150", "  /volume takes 0 to 100"),
    ("/volume 40", "  volume 40"),
    ("/stop", "  output stopped (no answer was being spoken)"),
    ("/frobnicate", "  unknown command /frobnicate; the commands are /say /wake /close"),
    ("/status now", "  /status takes nothing after it"),
    ("/mp3", "  playing the cue "),
    # A cue that cannot be played is not reported as playing.
    ("/mp3 /nonexistent/cue.mp3", re.compile(r"^  ! .*cue")),
    ("/help", "  /mute /unmute  the microphone: while muted the voice chat hears nothing"),
    # The limit itself is taken (the padding is trimmed); one byte more is refused, however
    # much more.
    ("/status" + " " * (MAX_LINE - 7), re.compile(r"^  (WaitingForInput|SpeechInput)")),
    ("/status" + " " * (MAX_LINE - 6),
     "  ! that line is 4096 bytes, over the limit of 4095: nothing was sent"),
    ("x" * 100000, "  ! that line is 100000 bytes, over the limit of 4095: nothing was sent"),
    ("/close", "  closing the assistant"),
    ("/close", "  the assistant is already closed; /wake or a question opens it"),
    ("/wake", "  waking the assistant: the voice chat starts"),
    ("/quit", "  bye"),
]


def matches(expected, line):
    if isinstance(expected, str):
        return line.startswith(expected)
    return expected.search(line) is not None


def run_commands(chat):
    proc = subprocess.run(chat, input="\n".join(c for c, _ in COMMANDS) + "\n", text=True,
                          capture_output=True, timeout=120)
    lines = proc.stdout.splitlines()
    # Told by the library's connection status, before the first command is taken.
    at = 0
    for connected in ("  (model service connected)", "  (speech service connected)"):
        found = next((i for i in range(at, len(lines)) if lines[i] == connected), None)
        if found is None:
            fail("no %r before the commands" % connected)
        else:
            at = found + 1
    for command, expected in COMMANDS:
        found = next((i for i in range(at, len(lines)) if matches(expected, lines[i])), None)
        if found is None:
            fail("%r: no %r after line %d" % (command[:40], expected, at))
        else:
            at = found + 1
    if any(line.startswith("you> x") for line in lines):
        fail("the over-long line went to the assistant")
    if proc.returncode != 0:
        fail("exit status %d" % proc.returncode)
    if failures:
        print(proc.stdout[-6000:])


def run_streaming(chat):
    """The answer's first piece is on the screen while the next one is still on its way (the
    simulator sends them 3 s apart)."""
    proc = subprocess.Popen(chat, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write(b"/interrupt\n")
    proc.stdin.flush()
    seen = b""
    first_at = second_at = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and b"[interrupted]" not in seen:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if not ready:
            continue
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            break
        seen += data
        now = time.monotonic()
        if first_at is None and FIRST_PIECE.encode() in seen:
            first_at = now
        if second_at is None and SECOND_PIECE.encode() in seen:
            second_at = now
    proc.stdin.write(b"/quit\n")
    proc.stdin.close()
    if proc.wait(60) != 0:
        fail("exit status %d after the story" % proc.returncode)
    if first_at is None or second_at is None:
        fail("the story was not told: %r" % seen[-2000:])
    elif second_at - first_at < 1.5:
        fail("the answer came whole: its pieces appeared %.2f s apart" % (second_at - first_at))
    text = seen.decode(errors="replace")
    story = [line for line in text.splitlines() if line.startswith("assistant> Long ago")]
    if not story or not story[0].endswith("[interrupted]"):
        fail("the streamed answer is not one line ending in [interrupted]: %r" % story)


# --- on a terminal ----------------------------------------------------------------------------

class Terminal:
    def __init__(self, argv, rows=40, cols=100):
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
            os.environ["TERM"] = "xterm"
            os.environ["INPUTRC"] = "/dev/null"  # the user's key bindings are not ours to test
            # The plain C locale of ssh sessions and containers: UTF-8 typed there is still text.
            os.environ["LC_ALL"] = "C"
            os.execv(argv[0], argv)

    def resize(self, cols):
        """As a terminal window does: the screen rewraps nothing, the program gets SIGWINCH."""
        self.screen.resize(self.screen.lines, cols)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", self.screen.lines, cols, 0, 0))
        self.pump(0.2)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    return
                if not data:
                    return
                self.stream.feed(data)

    def lines(self):
        return [line.rstrip() for line in self.screen.display]

    def cursor_line(self):
        return self.screen.display[self.screen.cursor.y].rstrip()

    def dump(self):
        return "\n".join("|" + line for line in self.lines() if line)

    def wait_for(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            self.pump(0.05)
        fail("%s: not seen within %d s; the screen:\n%s" % (what, timeout, self.dump()))
        return False

    def shows(self, text):
        return any(text in line for line in self.lines())

    def answered(self, text):
        """The answers on the screen, taken together, say `text` (a notice may have split one
        of them into several lines)."""
        said = ""
        for line in self.lines():
            for lead in ("assistant> ... ", "assistant> "):
                if line.startswith(lead):
                    said += line[len(lead):] + " "
                    break
        return text in " ".join(said.split())

    def type(self, text):
        # In pieces, reading the screen between them: the chat echoes as it reads, and neither
        # side may block on a full pseudo-terminal buffer.
        data = text.encode()
        while data:
            written = os.write(self.fd, data[:256])
            data = data[written:]
            self.pump(0.01 if data else 0)

    def typed_line_intact(self, what, typed):
        """The prompt line holds what was typed, with the cursor right after it."""
        line = self.cursor_line()
        if not line.endswith("> " + typed) or self.screen.cursor.x != len(line):
            fail("%s: the line being typed is not on the screen as typed: %r (cursor at %d); "
                 "the screen:\n%s" % (what, line, self.screen.cursor.x, self.dump()))

    def finish(self, timeout):
        """Waits for the chat to leave by itself; its exit status, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.pump(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = None
                return os.waitstatus_to_exitcode(status)
        return None

    def close(self):
        if self.pid is None:
            return
        os.kill(self.pid, signal.SIGTERM)
        os.waitpid(self.pid, 0)


def run_terminal(chat):
    term = Terminal(chat)
    try:
        if not term.wait_for("the prompt", lambda t: t.cursor_line().endswith(" >"), 60):
            return
        # Lines pasted together (the terminal brackets a paste) are taken one by one.
        term.type("\x1b[200~/volume 30\r/volume\r\x1b[201~\r")
        term.wait_for("both pasted lines answered",
                      lambda t: t.shows("  volume 30 (/volume N sets it"), 30)
        if term.shows("unknown command"):
            fail("the pasted lines were taken as one; the screen:\n" + term.dump())
        # UTF-8 typed in the C locale arrives as text, not as Meta-prefixed commands.
        term.type("\u4f60\u597d world\r")
        term.wait_for("the UTF-8 line sent whole",
                      lambda t: t.shows("you> \u4f60\u597d world"), 30)
        term.wait_for("its answer", lambda t: t.shows("(speech finished)"), 30)
        # The idle notice (5 s) and the idle close (10 s) come while a line is half typed.
        term.type("purple elephants")
        term.pump(0.3)
        for notice in ("(idle: the assistant closes after 5 more seconds",
                       "(closed after 10 s idle)"):
            if term.wait_for(notice, lambda t: t.shows(notice), 20):
                term.typed_line_intact("after %r" % notice, "purple elephants")
        term.type(" dance\r")
        term.wait_for("the answer to the whole line",
                      lambda t: t.answered("You said: purple elephants dance."), 30)

        # A line over the limit is refused here too.
        term.wait_for("the prompt again", lambda t: t.cursor_line().endswith(" >"), 30)
        term.type("y" * 5000 + "\r")
        term.wait_for("the refusal of the long line",
                      lambda t: t.shows("! that line is 5000 bytes, over the limit of 4095"), 30)

        # The answer streams; typing while it does keeps the typed line below it.
        term.wait_for("the prompt again", lambda t: t.cursor_line().endswith(" >"), 30)
        term.type("/interrupt\r")
        if not term.wait_for("the first piece", lambda t: t.shows(FIRST_PIECE), 30):
            return
        if term.shows(SECOND_PIECE):
            fail("the second piece was there with the first: the answer did not stream")
        term.type("green")
        term.pump(0.3)
        term.typed_line_intact("typing during the answer", "green")
        term.wait_for("the second piece", lambda t: t.shows(SECOND_PIECE), 30)
        term.typed_line_intact("after the second piece", "green")
        term.wait_for("the end of the answer", lambda t: t.shows("[interrupted]"), 30)
        term.typed_line_intact("after the end of the answer", "green")
        term.type(" apples\r")
        term.wait_for("the answer to the line typed during the answer",
                      lambda t: t.answered("You said: green apples."), 30)
        # A narrower terminal: the notices that come next clear the wrapped line before they
        # print, leaving no stale copy of it above.
        narrow = "a line longer than the narrowed terminal is wide, so that it wraps"
        term.wait_for("the prompt again", lambda t: t.cursor_line().endswith(" >"), 30)
        term.resize(40)
        term.type(narrow)
        for notice in ("  (idle: the", "  (closed after"):  # wrapped at 40 columns
            term.wait_for(notice, lambda t: t.shows(notice), 20)
        term.pump(0.3)
        starts = [line for line in term.lines() if "> a line longer" in line]
        if len(starts) != 1:
            fail("after a resize the typed line is on the screen %d times; the screen:\n%s"
                 % (len(starts), term.dump()))
        term.type("\x15")  # the line is dropped (Ctrl+U)
        # Ctrl+C leaves, with the terminal as it was before the editor took it.
        term.type("half a line\x03")
        term.wait_for("the end", lambda t: t.shows("  bye"), 30)
        status = term.finish(30)
        modes = termios.tcgetattr(term.fd)  # the terminal's, kept by the pty after the chat
        if status != 0:
            fail("talven-chat left with %s; the screen:\n%s" % (status, term.dump()))
        if not modes[3] & termios.ECHO or not modes[3] & termios.ICANON:
            fail("the terminal was left without echo or line editing")
    finally:
        term.close()


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("commands", "terminal"):
        print(__doc__, file=sys.stderr)
        return 2
    chat = sys.argv[2:]
    if sys.argv[1] == "commands":
        run_commands(chat)
        run_streaming(chat)
    else:
        run_terminal(chat)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
