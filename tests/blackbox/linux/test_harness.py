"""The harness itself: a sanitizer report on the helper's standard error fails
the test, whether the helper ended on it or lived on."""
import pytest

from conftest import Helper

REPORTS = [
    "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
    "==4242==ERROR: LeakSanitizer: detected memory leaks",
    "WARNING: ThreadSanitizer: data race (pid=4242)",
    "FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000000000-0x7f0000001000",
    "src/service/hub/http/h2_session.cpp:120:9: runtime error: signed integer overflow",
]


@pytest.mark.parametrize("line", REPORTS + [None])
@pytest.mark.parametrize("then", ["exit 1", "exec sleep 60"])
def test_a_sanitizer_report_fails_the_test(tmp_path, line, then):
    fake = tmp_path / "helper"
    report = f"echo '{line}' >&2\n" if line else ""
    # The report comes first, so it has been written once the listening line is seen.
    fake.write_text(f"#!/bin/sh\n{report}echo 'helper: listening on 127.0.0.1:49890' >&2\n{then}\n")
    fake.chmod(0o755)
    h = Helper(fake)
    h.wait_listening()
    if line is None:
        h.close()
    else:
        with pytest.raises(AssertionError, match="sanitizer report"):
            h.close()
