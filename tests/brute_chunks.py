"""Reference frame split of the chunked functions (pairstat, wavestat)."""


def split_frame_range(start, stop, k):
    """min(k, n) contiguous chunks of [start, stop), the first n mod count one frame longer."""
    n = stop - start
    count = max(1, min(k, n))
    base, rem = divmod(n, count)
    out, a = [], start
    for i in range(count):
        e = a + base + (1 if i < rem else 0)
        out.append((a, e))
        a = e
    return out
