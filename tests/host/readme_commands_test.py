#!/usr/bin/python3
"""Runs a walk-through of the README as a reader would: its code block, its commands and its
expected output, taken from the README itself, so that none of them can drift from the code.

    readme_commands_test.py WALK SOURCE_DIR LIBRARY_DIR

WALK is "quickstart" or "python". The README marks each block the walk uses with a comment
<!-- readme-test: WALK-PART --> on the line before its fence:
    WALK-code      the source file, saved under the name the comment gives after "as"
    WALK-build     commands run before the services start (optional)
    WALK-services  the services command, started in the background and stopped with SIGINT,
                   as Ctrl-C stops it
    WALK-services-output
                   what the services command prints first (optional), /path/to/talven standing
                   for the repository
    WALK-run       the command whose output is compared
    WALK-output    the expected output: every line as it is, except that <n> stands for a
                   number that varies from run to run

The commands run in a scratch directory that looks like the repository after scripts/demo.sh:
include/, scripts/, tools/ and examples/ link to the source tree, and out/demo links to the
build tree's library folder. That prefix is the only thing mapped; every command runs as it is
written. The services listen on the README's fixed ports, so runs of this test on one machine
(other build trees included) take turns on a lock file.
"""

import ctypes
import fcntl
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

LOCK_FILE = os.path.join(tempfile.gettempdir(), "talven-readme-fixed-ports.lock")
PORTS = (8765, 8443, 8766)


def blocks(readme):
    """{part: (text, marker comment)} for every marked fenced block."""
    found = {}
    lines = readme.splitlines()
    for i, line in enumerate(lines):
        marker = re.match(r"<!-- readme-test: (\S+)(.*?)-->", line.strip())
        if not marker:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            raise SystemExit("marker without a fenced block after it: " + line)
        body = []
        for text in lines[i + 2:]:
            if text.startswith("```"):
                break
            body.append(text)
        found[marker.group(1)] = ("\n".join(body) + "\n", marker.group(2).strip())
    return found


def matches(expected, actual):
    """Line by line; <n> in an expected line stands for a (possibly negative) number."""
    want = expected.rstrip("\n").split("\n")
    got = actual.rstrip("\n").split("\n")
    if len(want) != len(got):
        return False
    for w, g in zip(want, got):
        pattern = "".join("-?[0-9]+" if part == "<n>" else re.escape(part)
                          for part in re.split(r"(<n>)", w))
        if not re.fullmatch(pattern, g):
            return False
    return True


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def make_tree(source, library_dir):
    tree = tempfile.mkdtemp(prefix="talven-readme.")
    for name in ("include", "scripts", "tools", "examples"):
        os.symlink(os.path.join(source, name), os.path.join(tree, name))
    os.mkdir(os.path.join(tree, "out"))
    os.symlink(library_dir, os.path.join(tree, "out", "demo"))
    return tree


def shell(command, cwd, env, **kwargs):
    return subprocess.Popen(["/bin/bash", "-e", "-c", command], cwd=cwd, env=env, **kwargs)


def child_of_this_test():
    """In a command's child: Ctrl-C works even when this test was started with SIGINT ignored
    (a background job of a script), and SIGTERM, which the services command stops on, comes
    once this test dies, however it dies, so that nothing is left holding the fixed ports."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start_services(command, tree, env):
    """The services command in a session of its own; returns it once it printed "ready"."""
    log = open(os.path.join(tree, "services.log"), "w+")
    services = shell(command, tree, env, stdout=log, stderr=subprocess.STDOUT,
                     start_new_session=True, preexec_fn=child_of_this_test)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        log.seek(0)
        text = log.read()
        if "\nready" in text:
            return services, log
        if services.poll() is not None:
            break
        time.sleep(0.1)
    stop_services(services)
    log.seek(0)
    raise SystemExit("the services command did not get ready:\n" + log.read())


def stop_services(services):
    """Ctrl-C: SIGINT to the foreground group. True when everything stopped within 10 s."""
    try:
        os.killpg(services.pid, signal.SIGINT)
    except ProcessLookupError:
        pass
    try:
        services.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(services.pid, signal.SIGKILL)
        services.wait()
        return False
    return not any(port_open(port) for port in PORTS)


def main():
    walk, source, library_dir = sys.argv[1:4]
    # A test runner's SIGTERM unwinds like an error, so that the services are stopped the usual way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        parts = blocks(f.read())
    for needed in ("services", "run", "output"):
        if walk + "-" + needed not in parts:
            raise SystemExit("README.md has no block marked readme-test: %s-%s" % (walk, needed))

    tree = make_tree(source, library_dir)
    env = dict(os.environ)
    # This machine has no sound server to hear the answer on: the virtual device plays it.
    env["TALVEN_AUDIO_BACKEND"] = "virtual"
    env.pop("TALVEN_CA_FILE", None)
    env.pop("TALVEN_TTS_HOST", None)

    if walk + "-code" in parts:
        text, comment = parts[walk + "-code"]
        name = re.fullmatch(r"as (\S+)", comment)
        if not name:
            raise SystemExit("the code block's marker names no file: 'as FILE'")
        with open(os.path.join(tree, name.group(1)), "w", encoding="utf-8") as f:
            f.write(text)
    if walk + "-build" in parts:
        build = shell(parts[walk + "-build"][0], tree, env)
        if build.wait(timeout=300) != 0:
            raise SystemExit("the build command failed")

    with open(LOCK_FILE, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        busy = [port for port in PORTS if port_open(port)]
        if busy:
            raise SystemExit("the README's ports %s are taken by another program" % busy)
        services, log = start_services(parts[walk + "-services"][0], tree, env)
        try:
            run = shell(parts[walk + "-run"][0], tree, env, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, preexec_fn=child_of_this_test)
            try:
                out, err = run.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                run.kill()
                out, err = run.communicate()
            finally:
                if run.poll() is None:
                    run.kill()
        finally:
            stopped = stop_services(services)
        log.seek(0)
        services_output = log.read()

    expected = parts[walk + "-output"][0]
    failures = []
    if walk + "-services-output" in parts:
        announced = parts[walk + "-services-output"][0]
        printed = services_output.replace(os.path.realpath(tree), "/path/to/talven")
        printed = printed.replace(tree, "/path/to/talven")
        first = "\n".join(printed.split("\n")[:announced.count("\n")]) + "\n"
        if not matches(announced, first):
            failures.append("the services print other than the README shows:\n" + first)
    if run.returncode != 0:
        failures.append("the run command exited with %d" % run.returncode)
    if not matches(expected, out):
        failures.append("its output differs from the README's")
    if not stopped:
        failures.append("SIGINT did not stop the services within 10 s, ports freed")
    print("--- output ---\n" + out + "--- stderr ---\n" + err)
    if failures:
        print("--- expected ---\n" + expected + "--- services ---\n" + services_output)
        raise SystemExit("; ".join(failures) + " (scratch tree kept: %s)" % tree)
    subprocess.run(["rm", "-rf", tree], check=False)
    print("ok")


if __name__ == "__main__":
    main()
