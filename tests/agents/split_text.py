"""Text cut the way an agent written in JavaScript cuts it: at UTF-16 code
units, so that a character outside the BMP can end one piece and start the
next."""

WIDE = "\U0001F600\U0001F680\U00010348\U0001F389"  # characters outside the BMP


def split_pieces(chars, chunks, lone):
    """`chars` characters outside the BMP cut into `chunks` pieces at UTF-16
    code units, each cut between the two halves of a character (the pieces
    hold lone surrogates, which json.dumps writes as \\uXXXX escapes); with
    `lone`, one more piece: the first half of a character alone."""
    text = "".join(WIDE[i % len(WIDE)] for i in range(chars))
    units = text.encode("utf-16-le", "surrogatepass")
    cuts = [0] + [(2 * (chars * k // chunks) + 1) * 2 for k in range(1, chunks)] + [len(units)]
    pieces = [units[a:b].decode("utf-16-le", "surrogatepass") for a, b in zip(cuts, cuts[1:])]
    if lone:
        pieces.append("\ud83d")
    return pieces
