"""The lines a scripted agent writes for "garble": lines it means as JSON-RPC
that the client cannot use, each with why, as the client says it."""

# (the line's bytes, the client's reason, the line as the client shows it)
LINES = [
    (b"\xff\xfe garbage", "expected value at line 1 column 1", "\ufffd\ufffd garbage"),
    (b'{"jsonrpc":"2.0","x":"a"}', "not a JSON-RPC message", '{"jsonrpc":"2.0","x":"a"}'),
    (b'{"jsonrpc":"2.0","x":"a\xff"}', "not a JSON-RPC message", '{"jsonrpc":"2.0","x":"a\ufffd"}'),
    (b'{"jsonrpc":"2.0","id":"text-id","result":{}}', "an answer to no request we made",
     '{"jsonrpc":"2.0","id":"text-id","result":{}}'),
]

# All of them, one after the other, as one write.
GARBLED = b"".join(line + b"\n" for line, _, _ in LINES)


def told(peer):
    """What the client says of each line, `peer` being how it names the agent."""
    return [f"{peer} sent a line that could not be read ({why}): {shown}" for _, why, shown in LINES]
