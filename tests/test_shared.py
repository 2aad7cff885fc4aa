"""Shared helpers that no module exposes directly, through the internal test module."""
import pytest

import _corvane_testhelpers
from brute_chunks import split_frame_range


@pytest.mark.parametrize("start,stop,k,chunks", [
    (0, 10, 3, [(0, 4), (4, 7), (7, 10)]),
    (5, 7, 4, [(5, 6), (6, 7)]),
    (0, 5, 1, [(0, 5)]),
    (3, 3, 2, []),
    (4, 2, 3, []),
    (0, 2, 0, [(0, 2)]),
    (0, 7, 100, [(i, i + 1) for i in range(7)]),
    (-3, 4, 2, [(-3, 1), (1, 4)]),
    (0, 10, 2 ** 64 - 1, [(i, i + 1) for i in range(10)]),
    (-2 ** 63, 2 ** 63 - 1, 2, [(-2 ** 63, 0), (0, 2 ** 63 - 1)]),
])
def test_split_frame_range(start, stop, k, chunks):
    assert _corvane_testhelpers.split_frame_range(start, stop, k) == chunks


def test_split_frame_range_matches_the_reference():
    for start in (0, 3):
        for n in range(0, 40):
            for k in (0, 1, 2, 3, 5, 8, 39, 100):
                assert (_corvane_testhelpers.split_frame_range(start, start + n, k)
                        == (split_frame_range(start, start + n, k) if n > 0 else []))
