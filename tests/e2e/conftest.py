import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from vize import Daemon  # noqa: E402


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
