"""The Linux suite's route-table tests, run against the Windows build under
the service manager (same requests, same expected answers)."""
import importlib.util
import types

import pytest

from .conftest import REPO, process_state

_spec = importlib.util.spec_from_file_location("linux_routes", REPO / "tests" / "blackbox" / "test_routes.py")
_routes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_routes)

test_methods_and_paths_over_http1 = _routes.test_methods_and_paths_over_http1
test_methods_and_paths_over_h2c = _routes.test_methods_and_paths_over_h2c
test_start_content_type_comes_before_the_body = _routes.test_start_content_type_comes_before_the_body
test_start_body_framings = _routes.test_start_body_framings
test_start_body_read_failures = _routes.test_start_body_read_failures
test_oversized_bodies_get_413 = _routes.test_oversized_bodies_get_413
test_foreign_hosts_and_sites_are_refused = _routes.test_foreign_hosts_and_sites_are_refused
test_malformed_requests_never_take_the_server_down = _routes.test_malformed_requests_never_take_the_server_down
test_cut_connections_and_stalled_clients_do_not_block_others = \
    _routes.test_cut_connections_and_stalled_clients_do_not_block_others
test_unread_bodies_keep_a_persistent_connection_in_step = _routes.test_unread_bodies_keep_a_persistent_connection_in_step
test_http11_needs_exactly_one_host = _routes.test_http11_needs_exactly_one_host
test_absolute_form_targets = _routes.test_absolute_form_targets
test_method_refusals_carry_allow = _routes.test_method_refusals_carry_allow
test_every_origin_line_counts = _routes.test_every_origin_line_counts
test_h2_host_must_name_the_authority = _routes.test_h2_host_must_name_the_authority
test_unknown_transfer_codings_close_the_connection = _routes.test_unknown_transfer_codings_close_the_connection
test_expect_100_continue = _routes.test_expect_100_continue


class _ServiceProcess:
    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        return None if process_state(self.pid) == "running" else 1


@pytest.fixture
def helper(service):
    """What the Linux tests use of their helper, for the service under Wine."""
    s = service()
    s.start()
    s.wait_listening()

    def stderr_lines():
        pytest.skip("the listener's lines on standard error are lost under the service manager "
                    "(everything before this point was checked)")

    return types.SimpleNamespace(port=s.port, sm=types.SimpleNamespace(proc=_ServiceProcess(s.pid)),
                                 stderr_lines=stderr_lines)
