"""Settings checked at start: a bad one stops the daemon before it starts
anything, or, for the settings whose bad value keeps their default, is
warned of once; the runtime is sized from the CPUs the daemon may run on."""

import os

import pytest

from vize import Daemon, run

NOT_A_NUMBER = "expected a non-negative integer, got"
TOO_LARGE_64 = "too large: at most 18446744073709551615, got"
LARGEST_BODY = 64 * 1024 * 1024  # the attachment upload's

# (environment, arguments, the error after "vize: ")
BAD_SETTINGS = [
    ({"JOV_HTTP_BODY_BUDGET_BYTES": "256MiB"}, [], f'JOV_HTTP_BODY_BUDGET_BYTES: {NOT_A_NUMBER} "256MiB"'),
    ({"JOV_HTTP_HEADER_TIMEOUT_MS": "abc"}, [], f'JOV_HTTP_HEADER_TIMEOUT_MS: {NOT_A_NUMBER} "abc"'),
    ({"JOV_STREAM_STALL_MS": "-1"}, [], f'JOV_STREAM_STALL_MS: {NOT_A_NUMBER} "-1"'),
    ({"JOV_HTTP_MAX_CONNECTIONS": "1k"}, [], f'JOV_HTTP_MAX_CONNECTIONS: {NOT_A_NUMBER} "1k"'),
    ({"JOV_EVENT_WRITERS_AT_ONCE": "all"}, [], f'JOV_EVENT_WRITERS_AT_ONCE: {NOT_A_NUMBER} "all"'),
    ({"JOV_VISIBILITY_TIMEOUT_MS": "3s"}, [], f'JOV_VISIBILITY_TIMEOUT_MS: {NOT_A_NUMBER} "3s"'),
    *[
        (
            {"JOV_HTTP_BODY_BUDGET_BYTES": budget},
            [],
            f"JOV_HTTP_BODY_BUDGET_BYTES: {budget} is below the largest body a route takes, {LARGEST_BODY} bytes: "
            f"such requests would get 503 for good; give at least {LARGEST_BODY}",
        )
        for budget in ("0", "1", "1000", str(LARGEST_BODY - 1))
    ],
    *[
        (
            {"JOV_HTTP_STRANGER_BODY_BUDGET_BYTES": allowance},
            [],
            f"JOV_HTTP_STRANGER_BODY_BUDGET_BYTES: {allowance} is below the largest body a route open to callers "
            f"without credentials takes, 8192 bytes (pairing): pairing would get 503 for good; give at least 8192",
        )
        for allowance in ("0", "8191")
    ],
    (
        {"JOV_HTTP_HEADER_TIMEOUT_MS": "0"},
        [],
        "JOV_HTTP_HEADER_TIMEOUT_MS: 0 would drop every client whose request head is not there as it connects; "
        "give at least 1",
    ),
    (
        {"JOV_HTTP_BODY_STALL_MS": "0"},
        [],
        "JOV_HTTP_BODY_STALL_MS: 0 would cut off every body that pauses between two reads; give at least 1",
    ),
    (
        {"JOV_HTTP_BODY_TIMEOUT_MS": "0"},
        [],
        "JOV_HTTP_BODY_TIMEOUT_MS: 0 would cut off every body that does not come in one read; give at least 1",
    ),
    (
        {"JOV_HTTP_BODY_MIN_RATE": "0"},
        [],
        "JOV_HTTP_BODY_MIN_RATE: 0 would give a large body no more time than a small one; give at least 1",
    ),
    (
        {"JOV_HTTP_MAX_CONNECTIONS": "0"},
        [],
        "JOV_HTTP_MAX_CONNECTIONS: 0 would take no connection (unset: a cap from the descriptor limit); "
        "give at least 1",
    ),
    (
        {"JOV_VISIBILITY_TIMEOUT_MS": "0"},
        [],
        "JOV_VISIBILITY_TIMEOUT_MS: 0 would answer every change with 503 before it could show; give at least 1",
    ),
    # Every numeric option but the port: a value that is no count.
    *[
        ({}, [option, value], f'{NOT_A_NUMBER} "{value}"')
        for option, value in (
            ("--ring-size", "abc"),
            ("--session-ttl-secs", "12h"),
            ("--ticket-ttl-secs", "-1"),
            ("--pair-ttl-secs", "15m"),
            ("--max-pair-attempts", "five"),
            ("--lockout-secs", "1.5"),
            ("--heartbeat-secs", ""),
            ("--ring-size", "++5"),
            ("--shutdown-grace-secs", "18446744073709551616"),
        )
    ],
    ({}, ["--port", "abc"], 'invalid --port "abc"'),
    ({}, ["--port", "65536"], 'invalid --port "65536"'),
    # A setting's count too large for it, or no count at all.
    ({"JOV_STREAM_STALL_MS": "++5"}, [], f'JOV_STREAM_STALL_MS: {NOT_A_NUMBER} "++5"'),
    ({"JOV_HTTP_BODY_STALL_MS": "99999999999999999999"}, [], f'JOV_HTTP_BODY_STALL_MS: {TOO_LARGE_64} "99999999999999999999"'),
    ({"JOV_VISIBILITY_TIMEOUT_MS": "3600001"}, [], 'JOV_VISIBILITY_TIMEOUT_MS: too large: at most 3600000, got "3600001"'),
    ({"JOV_VISIBILITY_TIMEOUT_MS": "+3600001"}, [], 'JOV_VISIBILITY_TIMEOUT_MS: too large: at most 3600000, got "+3600001"'),
    ({"JOV_HTTP_BODY_STALL_MS": "1s"}, [], f'JOV_HTTP_BODY_STALL_MS: {NOT_A_NUMBER} "1s"'),
    ({"JOV_HTTP_BODY_TIMEOUT_MS": "+"}, [], f'JOV_HTTP_BODY_TIMEOUT_MS: {NOT_A_NUMBER} "+"'),
    ({"JOV_HTTP_BODY_MIN_RATE": "8KiB"}, [], f'JOV_HTTP_BODY_MIN_RATE: {NOT_A_NUMBER} "8KiB"'),
    ({"JOV_HTTP_WRITE_STALL_MS": "1e3"}, [], f'JOV_HTTP_WRITE_STALL_MS: {NOT_A_NUMBER} "1e3"'),
    (
        {"JOV_HTTP_STRANGER_BODY_BUDGET_BYTES": "1MiB"},
        [],
        f'JOV_HTTP_STRANGER_BODY_BUDGET_BYTES: {NOT_A_NUMBER} "1MiB"',
    ),
    (
        {},
        ["--auth", "on", "--session-ttl-secs", "0"],
        "--session-ttl-secs: 0 would end every session as it begins, with authentication on; give at least 1",
    ),
    (
        {},
        ["--auth", "on", "--ticket-ttl-secs", "0"],
        "--ticket-ttl-secs: 0 would refuse every stream ticket, with authentication on; give at least 1",
    ),
]


def test_each_bad_setting_stops_the_start_with_its_message(tmp_path):
    _, usage, _ = run(["--help"])
    for extra, args, error in BAD_SETTINGS:
        data = tmp_path / "data"
        env = dict(os.environ, **extra)
        code, out, err = run(["--data-dir", str(data), "--port", "0", *args], env=env)
        assert (code, out) == (2, ""), (extra, args, err)
        assert err == f"vize: {error}\n\n{usage}\n", (extra, args)
        assert not data.exists(), "nothing was started"


# The settings whose bad value keeps the default (an agent's timings, the
# provider checks' deadlines, the attachment limits): (variable, bad value,
# the default used).
LENIENT_SETTINGS = [
    ("JOV_ATTACHMENT_MAX_BYTES", "256MiB", 26214400),
    ("JOV_ATTACHMENT_MAX_COUNT", "0", 10),
    ("JOV_CODEX_TURN_IDLE_MS", "abc", 900000),
    ("JOV_CODEX_QUIET_NOTICE_MS", "10m", 60000),
    ("JOV_CODEX_QUIET_TICK_MS", "-1", 15000),
    ("JOV_CODEX_WRITE_DEADLINE_MS", "0", 30000),
    ("JOV_CODEX_REQUEST_TIMEOUT_MS", "30 s", 30000),
    ("JOV_ACP_TURN_IDLE_MS", "1.5", 900000),
    ("JOV_ACP_QUIET_NOTICE_MS", "", 60000),
    ("JOV_ACP_QUIET_TICK_MS", "15s", 15000),
    ("JOV_ACP_WRITE_DEADLINE_MS", "18446744073709551616", 30000),
    ("JOV_CODEX_PROBE_REQUEST_MS", "-0", 15000),
    ("JOV_ACP_PROBE_REQUEST_MS", "ten", 10000),
    ("JOV_ACP_PROBE_TOTAL_MS", "+", 12000),
]


def test_each_lenient_setting_with_a_bad_value_is_warned_of_once_and_the_daemon_starts(tmp_path):
    env = dict(os.environ, **{name: value for name, value, _ in LENIENT_SETTINGS})
    d = Daemon(tmp_path / "data", env=env)
    try:
        assert d.json("GET", "/api/health")[0] == 200
    finally:
        code, rest = d.stop()
    assert code == 0
    def why(value):  # the one count among the values is one past 64 bits
        return "is too large: at most 18446744073709551615" if value == "18446744073709551616" \
            else "is not a positive whole number"
    assert d.warnings == [
        f'{name}: "{value}" {why(value)}; the default, {default}, is used'
        for name, value, default in LENIENT_SETTINGS
    ]
    assert not any("warning" in line for line in rest), "warned of at start only"


def test_lenient_settings_that_are_taken_are_not_warned_of(tmp_path):
    env = dict(os.environ, **{name: " +1500 " for name, _, _ in LENIENT_SETTINGS})
    d = Daemon(tmp_path / "data", env=env)
    try:
        assert d.json("GET", "/api/health")[0] == 200
    finally:
        assert d.stop()[0] == 0
    assert d.warnings == []


def test_a_zero_that_means_never_and_the_least_budget_start(tmp_path):
    env = dict(
        os.environ,
        JOV_HTTP_WRITE_STALL_MS="0",
        JOV_STREAM_STALL_MS="+0",
        JOV_VISIBILITY_TIMEOUT_MS=" +3000 ",
        JOV_EVENT_WRITERS_AT_ONCE="0",
        JOV_HTTP_BODY_BUDGET_BYTES=f" {LARGEST_BODY} ",
    )
    d = Daemon(tmp_path / "data", "--auth", "off", "--session-ttl-secs", "0", env=env)
    try:
        status, body = d.json("GET", "/api/health")
        assert status == 200
        assert d.command({"type": "refresh"})[0] == 200
    finally:
        assert d.stop()[0] == 0


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_the_runtime_takes_one_thread_per_cpu_the_daemon_may_run_on(tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        pytest.skip("needs three CPUs to pin the daemon to one and to three")
    counts = {}
    for n in (1, 3):
        mask = set(cpus[:n])
        d = Daemon(tmp_path / f"data{n}", preexec_fn=lambda mask=mask: os.sched_setaffinity(0, mask))
        try:
            # The runtime's threads and its blocking pool start before it listens.
            assert d.json("GET", "/api/health")[0] == 200
            counts[n] = threads_of(d.proc.pid)
        finally:
            assert d.stop()[0] == 0
    # Two more CPUs: two more runtime threads and two more blocking threads.
    assert counts[3] - counts[1] == 4, counts
