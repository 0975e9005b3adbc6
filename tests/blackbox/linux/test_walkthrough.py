"""The README's walkthrough, run as written against `scripts/run`: the
commands are taken from the README itself, so it cannot drift from the
program."""
import hashlib
import os
import pathlib
import re
import signal
import subprocess
import time

from conftest import BUILD_DIR, REPO

MARK = "<!-- walkthrough: runs as written against scripts/run -->"


def walkthrough():
    """The commands of the README's walkthrough block, in order."""
    readme = (REPO / "README.md").read_text()
    block = readme.split(MARK, 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
    commands, current = [], ""
    for line in block.splitlines():
        current += line[:-1] + " " if line.endswith("\\") else line
        if not line.endswith("\\"):
            if current.strip():
                commands.append(current.strip())
            current = ""
    return commands


def sh(command):
    r = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60, cwd=REPO)
    assert r.returncode == 0, (command, r.stderr)
    return r.stdout


def test_readme_walkthrough_runs_as_written():
    commands = walkthrough()
    verbs = [re.search(r"127\.0\.0\.1:49890/(\w+)", c)[1] for c in commands]
    assert verbs == ["ping", "start", "logs", "ping", "stop", "shutdown"], commands
    assert "--http2-prior-knowledge" in commands[3]

    # scripts/run in a mount namespace of its own: the demo core's folder
    # under /run is this test's alone.
    run = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs -o mode=755 none /run && exec bash scripts/run --no-build'],
        cwd=REPO, env=dict(os.environ, HELPER_BUILD_DIR=str(BUILD_DIR)), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    try:
        printed = [run.stdout.readline() for _ in range(3)]
        assert printed[0] == "run: the demo core is /run/mirondel-helper/demo-core\n", printed
        # The start line it prints is the README's.
        assert printed[2].strip() == commands[1]
        digest = hashlib.sha256((BUILD_DIR / "demo-core").read_bytes()).hexdigest()

        deadline = time.monotonic() + 20
        while True:
            try:
                ping = sh(commands[0])
                break
            except AssertionError:
                assert time.monotonic() < deadline, "the helper did not answer"
                time.sleep(0.1)
        assert ping == digest
        assert sh(commands[1]) == ""
        deadline = time.monotonic() + 20
        while "demo core tick 2: args [hello] SAFE_PATHS=(unset)\n" not in (logs := sh(commands[2])):
            assert time.monotonic() < deadline, logs
            time.sleep(0.2)
        assert logs.startswith("demo core tick 1: args [hello] SAFE_PATHS=(unset)\n\n")
        assert sh(commands[3]) == digest
        assert sh(commands[4]) == ""
        stopped = sh(commands[2])
        time.sleep(1.5)
        assert sh(commands[2]) == stopped  # no more ticks: the core has ended
        assert sh(commands[5]) == ""
        rest, _ = run.communicate(timeout=20)
        assert run.returncode == 0, rest
        assert "devsm: service process exited with status 0" in rest
    finally:
        if run.poll() is None:
            run.send_signal(signal.SIGTERM)
            run.wait(20)
