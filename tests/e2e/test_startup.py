"""Start-up: the data directory's files, refusals, and what they leave."""

import os
import stat

import pytest

from vize import START_TIMEOUT, Daemon, run

START_ERROR = "vize: start jovd: "


def test_a_second_daemon_on_the_same_data_dir_is_refused(daemon):
    code, _, err = run(["--data-dir", daemon.data_dir, "--port", "0"])
    assert code == 1
    path = os.path.abspath(daemon.data_dir)
    assert err == (
        f"{START_ERROR}lock data dir {path}: data dir {path} is already in use by another jovd "
        "(Resource temporarily unavailable); stop it or choose a different --data-dir\n"
    )
    status, body = daemon.json("GET", "/api/health")
    assert status == 200, "the first daemon is untouched"


def test_server_id_is_kept_and_hub_seq_advances_a_block_per_start(tmp_path):
    data = tmp_path / "data"
    first = Daemon(data)
    server_id = first.json("GET", "/api/health")[1]["server_id"]
    assert first.stop()[0] == 0
    assert (data / "server-id").read_text() == server_id + "\n"
    assert server_id.startswith("srv_") and len(server_id) == 40
    assert (data / "hub-seq").read_text() == "4294967296\n"
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(data / "teams").st_mode) == 0o700

    second = Daemon(data)
    assert second.json("GET", "/api/health")[1]["server_id"] == server_id
    assert second.json("GET", "/api/snapshot")[1]["seq"] >= 4294967296
    assert second.stop()[0] == 0
    assert (data / "hub-seq").read_text() == "8589934592\n"


@pytest.mark.parametrize(
    "name,content,error",
    [
        ("hub-seq", "garbage\n", "reserve hub sequence: {path} does not contain a u64 sequence"),
        ("hub-seq", "18446744073709551615\n", "reserve hub sequence: hub sequence overflow"),
        ("server-id", " \n", "load or create persistent server id: {path} is empty"),
    ],
)
def test_corrupt_files_stop_the_start_and_stay(tmp_path, name, content, error):
    data = tmp_path / "data"
    data.mkdir()
    (data / name).write_text(content)
    code, _, err = run(["--data-dir", str(data), "--port", "0"])
    assert code == 1
    assert err == START_ERROR + error.format(path=data / name) + "\n"
    assert (data / name).read_text() == content


def _plant(path, kind):
    """Puts what is not a file to read at `path`: a FIFO (opened as a file,
    it held the start until a writer came, that is for good), a link to a
    good file (followed), or a file past the bound."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link":
        target = path.with_name("elsewhere")
        target.write_text("4242\n")
        os.symlink(target, path)
    else:
        path.write_text(" " * (70 * 1024))


@pytest.mark.parametrize("kind,what", [("fifo", "not a regular file"), ("link", "a symbolic link"), ("large", None)])
@pytest.mark.parametrize(
    "name,step,bound",
    [("server-id", "load or create persistent server id", 65536), ("hub-seq", "reserve hub sequence", 4096)],
)
def test_what_is_not_a_file_to_read_stops_the_start_naming_it(tmp_path, name, step, bound, kind, what):
    data = tmp_path / "data"
    data.mkdir()
    _plant(data / name, kind)
    before = os.lstat(data / name)
    code, _, err = run(["--data-dir", str(data), "--port", "0"], timeout=START_TIMEOUT)
    assert code == 1
    what = what or f"larger than {bound} bytes"
    assert err == f"{START_ERROR}{step}: {data / name} is {what}\n"
    after = os.lstat(data / name)
    assert (after.st_mode, after.st_ino, after.st_size) == (before.st_mode, before.st_ino, before.st_size), "left alone"
    assert not (data / "control.json").exists()


def test_a_fifo_at_control_json_holds_neither_pair_nor_the_start(tmp_path):
    # `vize pair` opened control.json as a file and waited on the FIFO for
    # good. The start writes the file beside it and renames it into place,
    # so whatever stood there is replaced.
    data = tmp_path / "data"
    data.mkdir()
    os.mkfifo(data / "control.json")
    code, out, err = run(["pair", "--data-dir", str(data)])
    assert (code, out) == (1, "")
    assert err == (
        f"vize pair: cannot read {data / 'control.json'}: not a regular file\n"
        f"vize pair: is jovd running with --data-dir {data}?\n"
    )
    d = Daemon(data)
    try:
        assert stat.S_ISREG(os.lstat(data / "control.json").st_mode)
        code, out, err = run(["pair", "--data-dir", str(data)])
        assert code == 0, err
        assert out.startswith("PAIRING CODE: ")
    finally:
        assert d.stop()[0] == 0
    assert not (data / "control.json").exists()


@pytest.mark.parametrize("name", ["server-id.tmp", "hub-seq.tmp", "control.json.tmp"])
def test_what_a_temporary_name_holds_is_replaced_not_opened(tmp_path, name):
    # A FIFO left where the start writes a file before renaming it into
    # place was opened for writing and held the start for good.
    data = tmp_path / "data"
    data.mkdir()
    os.mkfifo(data / name)
    d = Daemon(data)
    try:
        server_id = d.json("GET", "/api/health")[1]["server_id"]
    finally:
        assert d.stop()[0] == 0
    assert (data / "server-id").read_text() == server_id + "\n"
    assert (data / "hub-seq").read_text() == "4294967296\n"
    assert not (data / name).exists()


@pytest.mark.parametrize(
    "args,error",
    [
        (
            ["--bind", "0.0.0.0"],
            "refusing plain HTTP bind on 0.0.0.0 (0.0.0.0): classified as unspecified-all-interfaces. Bind loopback "
            "(127.0.0.1), an RFC-1918 LAN address, or a Tailscale address/*.ts.net name; public exposure needs TLS "
            "(out of scope for now).",
        ),
        (
            ["--bind", "192.168.1.10", "--auth", "off"],
            "--auth off is only allowed on a loopback bind; 192.168.1.10 is classified as private-lan. Use --auth "
            "auto/on for remote access.",
        ),
    ],
)
def test_refused_configurations_exit_1(tmp_path, args, error):
    data = tmp_path / "data"
    code, _, err = run(["--data-dir", str(data), "--port", "0", *args])
    assert code == 1
    assert err.startswith(START_ERROR + error), err
    assert not (data / "jov.sqlite").exists(), "nothing was opened"


def test_banner_names_the_bound_port_and_the_request(daemon):
    first = daemon.seen[0]
    assert first.startswith(f"vize: listening on http://127.0.0.1:{daemon.port} (requested 127.0.0.1:0, server_id srv_")
    assert first.endswith(f", providers fake, data {daemon.data_dir})")
    assert daemon.next_line().startswith("vize: --provider fake answers every agent with the deterministic echo")


def test_a_new_workspace_gets_the_built_in_providers(daemon):
    providers = daemon.json("GET", "/api/snapshot")[1]["snapshot"]["providers"]
    assert [(p["label"], p["kind"], p["is_default"]) for p in providers] == [
        ("Codex CLI", "codex", True),
        ("Fake (development)", "fake", False),
    ]
