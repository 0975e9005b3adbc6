"""The route table and its refusals through the Linux helper."""
from shared.routes import *  # noqa: F401,F403 (the tests, shared with the Wine suite)
