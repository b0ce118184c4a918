"""The command line: version, help, usage errors."""

import json
import os
import signal
import socket
import subprocess

from vize import BIN, TIMEOUT, Daemon, run


def test_version_wins_over_everything_else():
    for args in (["--version"], ["-V"], ["--name", "-V"], ["--bogus", "--version"]):
        code, out, err = run(args)
        assert (code, out, err) == (0, "vize v0.0.6-beta (117ccdf)\n", ""), args


def test_help_prints_the_usage_on_stdout():
    code, out, err = run(["--port", "1", "--help", "--bogus"])
    assert code == 0 and err == ""
    lines = out.split("\n")
    assert len(lines) == 32 and lines[-1] == "", "31 lines, each ended"
    assert lines[0] == "vize — always-on Jov server (loopback/LAN/Tailscale, pairing auth)"
    assert lines[3] == "  vize [OPTIONS]"
    assert "*.ts.net" in lines[8]


def test_usage_errors_exit_2_with_the_usage():
    cases = {
        ("--bogus",): 'unknown argument "--bogus"',
        ("--port=8080",): 'unknown argument "--port=8080"',
        ("--port", "65536"): 'invalid --port "65536"',
        ("--port", "-1"): 'invalid --port "-1"',
        ("--port", ""): 'invalid --port ""',
        ("--port", "+"): 'invalid --port "+"',
        ("--port", " 80"): 'invalid --port " 80"',
        ("--port", "8o"): 'invalid --port "8o"',
        ("--port",): "--port requires a value",
        ("--provider", "x"): 'unknown provider "x"; expected "fake" or "real"',
        ("--ring-size", "0"): "--ring-size must be > 0",
        ("--ring-size", "abc"): 'expected a non-negative integer, got "abc"',
        ("--max-pair-attempts", "0"): "--max-pair-attempts must be >= 1",
        ("--heartbeat-secs", "-1"): 'expected a non-negative integer, got "-1"',
        ("--pair-ttl-secs", "18446744073709551616"): 'expected a non-negative integer, got "18446744073709551616"',
        ("--auth", "maybe"): 'unknown --auth mode "maybe"; expected "auto", "on", or "off"',
        ("--bind", " "): "--bind requires a non-empty host or IP",
    }
    _, usage, _ = run(["--help"])
    for args, error in cases.items():
        code, out, err = run(list(args))
        assert code == 2, args
        assert out == ""
        assert err == f"vize: {error}\n\n{usage}\n", args


def test_numbers_with_one_leading_plus_start_the_daemon(tmp_path):
    # The harness asks for "--port 0" first; a later option wins.
    for i, args in enumerate((
        ["--port", "+0"],
        ["--port", "0"],
        ["--ring-size", "+16"],
        ["--session-ttl-secs", "+60", "--pair-ttl-secs", "+0"],
    )):
        d = Daemon(tmp_path / f"data{i}", *args)
        try:
            assert d.port > 0, args
            assert d.json("GET", "/api/health")[0] == 200, args
        finally:
            assert d.stop()[0] == 0, args


def test_pair_reads_its_own_arguments():
    env = dict(os.environ, JOV_DATA_DIR="   ")
    code, _, err = run(["pair", "--data-dir", "x", "--help"], env=env)
    assert code == 0
    assert err.startswith("usage: vize pair [--data-dir <PATH>]\n")
    code, _, err = run(["pair", "-V"], env=env)
    assert code == 2
    assert err == 'vize pair: unknown argument "-V"\nusage: vize pair [--data-dir <PATH>]\n'
    code, _, err = run(["pair", "--data-dir"], env=env)
    assert (code, err) == (2, "vize pair: --data-dir requires a value\n")
    code, out, _ = run(["-V", "pair"], env=env)
    assert code == 0 and out.startswith("vize v0.0.6-beta")


def test_pair_takes_ctrl_c_as_any_program(tmp_path):
    # The daemon keeps SIGINT and SIGTERM blocked from its first instruction
    # until it takes them; `vize pair` gives the inherited mask back, so a
    # Ctrl-C ends it even while it waits on a daemon that never answers.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        (tmp_path / "control.json").write_text(json.dumps({
            "server_id": "srv_x", "display_name": "vize", "bind": "127.0.0.1", "bind_class": "loopback",
            "url": f"http://127.0.0.1:{port}", "port": port, "admin_token": "t", "pid": 1,
            "data_dir": str(tmp_path), "auth_required": False}))
        # As from a terminal: a suite started in the background by a shell
        # without job control has SIGINT ignored, and an ignored signal is
        # inherited (a program then rightly ignores it too).
        proc = subprocess.Popen([BIN, "pair", "--data-dir", str(tmp_path)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            listener.settimeout(TIMEOUT)
            conn, _ = listener.accept()  # pair is waiting for the answer now
            with conn:
                proc.send_signal(signal.SIGINT)
                proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert proc.returncode == -signal.SIGINT
