"""Ordered shutdown on SIGTERM and at the end of standard input."""

import os
import signal
import subprocess

from vize import Daemon

SHUTDOWN_LINES = ["vize: shutting down", "vize: stopped"]


def test_sigterm_stops_in_order_and_ends_open_streams(daemon):
    stream = daemon.events()
    assert stream.next_event() is not None
    daemon.signal(signal.SIGTERM)
    assert stream.next_event() is None, "the stream ends with the hub"
    code, lines = daemon.stop()
    assert code == 0
    assert lines[-2:] == SHUTDOWN_LINES
    assert not [line for line in lines if "warning" in line], "every task stopped within the grace"
    assert os.path.exists(os.path.join(daemon.data_dir, ".lock")), "the lock file stays"


def test_a_second_signal_changes_nothing(daemon):
    daemon.signal(signal.SIGINT)
    daemon.signal(signal.SIGTERM)
    code, lines = daemon.stop()
    assert code == 0
    assert lines.count("vize: stopped") == 1


def test_end_of_stdin_stops_with_exit_with_stdin(tmp_path):
    d = Daemon(tmp_path / "data", "--exit-with-stdin", stdin=subprocess.PIPE)
    try:
        d.proc.stdin.write("hello\nSHUTDOWN\n")
        d.proc.stdin.flush()
        assert d.json("GET", "/api/health")[0] == 200, "other lines are ignored"
        d.proc.stdin.close()
        d.wait_line("vize: stdin closed (parent exited); shutting down")
        d.wait_line("vize: shutting down")
        d.wait_line("vize: stopped")
        assert d.proc.wait(timeout=20) == 0
    finally:
        d.kill()


def test_a_shutdown_line_stops_with_exit_with_stdin(tmp_path):
    d = Daemon(tmp_path / "data", "--exit-with-stdin", stdin=subprocess.PIPE)
    try:
        d.proc.stdin.write(" shutdown \n")
        d.proc.stdin.flush()
        d.wait_line("vize: shutdown requested on stdin")
        d.wait_line("vize: stopped")
        assert d.proc.wait(timeout=20) == 0
    finally:
        d.kill()


def test_a_signal_stops_even_while_stdin_stays_open(tmp_path):
    d = Daemon(tmp_path / "data", "--exit-with-stdin", stdin=subprocess.PIPE)
    try:
        code, lines = d.stop()
        assert code == 0 and "vize: stopped" in lines
    finally:
        d.kill()
