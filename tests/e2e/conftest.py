import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from vize import Daemon  # noqa: E402


# No test may hang the suite: one that runs longer than this fails with a
# traceback of where it was waiting.
TEST_DEADLINE_SECS = int(os.environ.get("VIZE_E2E_TEST_DEADLINE_SECS", "180"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    def overdue(signum, frame):
        raise TimeoutError(f"{item.nodeid} ran longer than {TEST_DEADLINE_SECS}s")

    previous = signal.signal(signal.SIGALRM, overdue)
    signal.alarm(TEST_DEADLINE_SECS)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def daemon(tmp_path):
    """A daemon on a fresh data directory, stopped after the test."""
    d = Daemon(tmp_path / "data")
    yield d
    d.kill()


@pytest.fixture
def start(tmp_path):
    """Starts daemons with extra arguments; kills what is left after the test."""
    started = []

    def _start(*args, data_dir=None, **kwargs):
        d = Daemon(data_dir or tmp_path / "data", *args, **kwargs)
        started.append(d)
        return d

    yield _start
    for d in started:
        d.kill()
