import os
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from vize import Daemon  # noqa: E402


# Every process the suite starts (daemons, and the agents they start)
# inherits this mark, so that what is left of them at the end can be found.
SUITE_MARK = f"VIZE_E2E_SUITE={os.getpid()}-{time.time_ns()}"
os.environ["VIZE_E2E_SUITE"] = SUITE_MARK.split("=", 1)[1]


def marked_processes():
    """Live processes (zombies left out) that carry this suite's mark."""
    found = []
    mark = SUITE_MARK.encode() + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read() + b"\0"
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        if mark in environ and state != "Z":
            found.append((int(entry), cmdline))
    return found


@pytest.fixture(scope="session", autouse=True)
def no_process_outlives_the_suite():
    """After the last test, nothing the suite started may be alive: a daemon
    ends its agents when it stops, and a session its agent when it ends. An
    agent whose daemon was killed gets the end of its input, so it is given
    a few seconds to see it; whatever is left then is killed and reported."""
    yield
    deadline = time.monotonic() + 30
    left = marked_processes()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = marked_processes()
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert not left, f"processes of the suite outlived it: {left}"


def stop_cleanly(d):
    """Stops a daemon with SIGTERM (a clean shutdown ends every agent), or
    kills it when it does not stop."""
    try:
        d.stop()
    except Exception:
        d.kill()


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
    stop_cleanly(d)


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
        stop_cleanly(d)
