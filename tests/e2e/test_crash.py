"""SIGKILL in the middle of agent turns: after a restart on the same data
directory nothing a client saw on the event stream is lost and no turn is
left running."""

from vize import Daemon, event_type

AGENT = {"id": "a1", "name": "Echo", "kind": "fake", "config": {"kind": "fake", "profile": "default"}}
KILLS = 3


def test_sigkill_during_turns_loses_nothing_a_client_saw(tmp_path):
    data = tmp_path / "data"
    seen_messages = {}
    seen_turns = set()
    d = Daemon(data)
    try:
        stream = d.events()
        assert d.command({"type": "create_agent", "record": AGENT})[0] == 200
        assert d.command({"type": "create_direct_thread", "agent_id": "a1", "title": "chat"})[0] == 200
        thread_id = stream.until(lambda e: event_type(e) == "thread_created")[-1]["json"]["event"]["id"]
        for kill in range(KILLS):
            # Two turns: one that finishes, one killed halfway through.
            for words in ("a finished turn", "one two three four five six seven eight nine ten"):
                msg = {"type": "send_user_message", "thread_id": thread_id, "body": f"{kill}: {words}",
                       "mentions": [], "all": False}
                assert d.command(msg)[0] == 200
                last = "turn_terminal" if words.startswith("a ") else "turn_delta"
                for e in stream.until(lambda e: event_type(e) == last):
                    event = e["json"]["event"]
                    if event_type(e) == "message_appended":
                        seen_messages[event["id"]] = event["body"]
                    elif event_type(e) in ("turn_started", "turn_terminal"):
                        seen_turns.add(event["id"])
            d.kill()

            d = Daemon(data)
            status, body = d.json("GET", "/api/snapshot")
            assert status == 200
            snapshot = body["snapshot"]
            kept = {m["id"]: m["body"] for m in snapshot["messages"]}
            for message_id, body in seen_messages.items():
                assert kept.get(message_id) == body, f"message {message_id} was seen and lost"
            turns = {t["id"]: t["state"] for t in snapshot["turns"]}
            assert seen_turns <= set(turns), "a turn that was seen is gone"
            assert [t for t, state in turns.items() if state in ("running", "waiting_permission")] == []
            stream = d.events()
        code, _ = d.stop()
        assert code == 0
    finally:
        d.kill()
