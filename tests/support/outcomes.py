"""Calls compared by outcome: the same list entry for entry, or the same exception."""


def outcome(call):
    """``("ok", list(result))`` or ``("error", exception type, message)``."""
    try:
        return ("ok", list(call()))
    except Exception as exc:  # the exception itself is part of the outcome
        return ("error", type(exc), str(exc))


def same_entries(x, y):
    """Equal length, and entry by entry the same type and value (NaN equal to NaN)."""
    return len(x) == len(y) and all(type(u) is type(v) and (u == v or (u != u and v != v)) for u, v in zip(x, y))


def same_outcome(a, b):
    """Two outcomes of `outcome` agree: same entries, or the same exception type and message."""
    if a[0] != b[0] or a[0] == "error":
        return a == b
    return same_entries(a[1], b[1])
