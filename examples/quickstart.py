"""A small synthetic trajectory run through the corvane kernels.

Random walkers in a cubic box; each section prints a short table of one module's results.
"""
import numpy as np

import groupdisp

rng = np.random.default_rng(42)
T, N, L = 200, 500, 20.0
# unwrapped Cartesian positions of random walkers in a cubic box of side L
pos = (rng.uniform(0.0, L, size=(1, N, 3))
       + rng.normal(scale=0.2, size=(T, N, 3)).cumsum(axis=0))

# groupdisp: collective MSD tensor of all atoms, from positions and from their per-frame sum
cmsd = groupdisp.cmsd_tensor(pos, 0, 50)
cmsd_sum = groupdisp.cmsd_tensor_sumpos(pos.sum(axis=1), N, 4)
print("groupdisp: collective MSD trace per lag (expected 3 * 0.2^2 * lag for free walkers)")
print(f"{'lag':>5} {'trace':>10} {'from sums':>10} {'expected':>10}")
for lag in (1, 2, 5, 10, 20, 40):
    print(f"{lag:>5} {np.trace(cmsd[lag]):>10.4f} {np.trace(cmsd_sum[lag]):>10.4f} "
          f"{3 * 0.04 * lag:>10.4f}")
