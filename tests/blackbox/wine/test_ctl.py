"""mirondel-ctl.exe: its arguments in UTF-16 whatever the code page, and its
owner check, which under Wine cannot tell the owner of a connection and so
trusts no helper, the genuine one included (on Windows it finds the service)."""
import os
import pty
import select
import subprocess

import pytest

from .conftest import BUILD_DIR, UNDER_WINE, WINE, win_path

CTL = BUILD_DIR / "mirondel-ctl.exe"


def ctl(*args, timeout=60):
    r = subprocess.run([*WINE, str(CTL), *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace").replace("\r\n", "\n")


def test_arguments_outside_the_ansi_code_page_arrive_whole(tmp_path):
    # Cyrillic and a character beyond the BMP: no Western code page holds them.
    code, _, err = ctl("frobnicate-ж𝄞")
    assert (code, err) == (2, "mirondel-ctl: unknown command frobnicate-ж𝄞\nTry 'mirondel-ctl --help'.\n")
    # A secret file by such a name is read (then no helper is trusted here: 4, not 1 for "cannot read").
    secret = tmp_path / "секрет-𝄞"
    secret.write_text("s3cret")
    code, _, err = ctl("start", "C:\\core.exe", "x", "--ipc-auth-file", win_path(secret))
    assert code == 4 and "cannot read" not in err, err


@pytest.mark.skipif(not UNDER_WINE, reason="a Unix terminal stands for the console only under Wine")
def test_on_a_console_the_text_shows_whole_whatever_its_code_page():
    # Wine makes a console of the terminal it runs on and writes it out as
    # UTF-8; UTF-8 bytes written to it as they are would show in its code page.
    # (Wine's terminal shows a character beyond the BMP as two U+FFFD: not here.)
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([*WINE, str(CTL), "frobnicate-жé•"], stdin=slave, stdout=slave, stderr=slave,
                             env=dict(os.environ, LANG="C.UTF-8"))
    finally:
        os.close(slave)
    out = b""
    while select.select([master], [], [], 60)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's far end closed
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    assert p.wait(timeout=60) == 2
    assert "frobnicate-жé•".encode() in out and "Ð".encode() not in out, out


@pytest.mark.skipif(not UNDER_WINE, reason="on Windows the service's pid owns the connection and is trusted")
def test_under_wine_the_owner_cannot_be_told_and_the_genuine_helper_is_not_trusted(service):
    s = service()
    s.start()
    port = s.wait_listening()
    code, out, err = ctl("status")
    assert (code, out) == (4, "")
    # One line, naming the port refused and why: never a silent trust.
    assert err.count("\n") == 1 and err.startswith("mirondel-ctl: no trusted helper answers"), err
    assert f"127.0.0.1:{port} is not the helper: the process behind its server end cannot be told" in err
