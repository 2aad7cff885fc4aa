"""Other periodic images of fractional coordinates, and the wrap into [0, 1) that makes them one
again: for the tests of the kernels whose results must not depend on the image an atom is given
in."""
import numpy as np


def integer_shifts(rng, shape, far=0.05):
    """Integers in [-2, 3), a fraction `far` of them -1000 or 1000."""
    n = rng.integers(-2, 3, shape)
    pick = rng.random(shape) < far
    n[pick] = rng.choice([-1000, 1000], pick.sum())
    return n


def wrap_unit(x, periodic=None):
    """x in float64 wrapped into [0, 1) as the kernels wrap (a difference that rounds up to 1
    becomes the largest double below it); with `periodic` (T, 3), only on the axes periodic in
    each frame."""
    x = np.asarray(x, np.float64)
    v = x - np.floor(x)
    v = np.where(v >= 1.0, np.nextafter(1.0, 0.0), v)
    return v if periodic is None else np.where(np.asarray(periodic, bool)[:, None, :], v, x)
