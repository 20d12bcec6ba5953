"""
Adaptive test: conditional bias and RMSE
========================================

A computerized adaptive test on a simulated bank of 150 2PL items: every
simulated examinee starts at θ = 0, gets the most informative item left,
and is re-estimated by EAP under an N(0, 1) prior after each answer; the test
stops when the posterior standard deviation reaches 0.3 (after at least 5 and
at most 40 items).  :func:`korvane_irt.simulate_cat` runs 200 tests at each of
13 abilities and :func:`korvane_irt.plotting.plot_cat` draws the bias and
root mean squared error of the final estimate at each, with the mean test
length on the right-hand axis.

The prior pulls estimates at the extremes towards 0 (positive bias at low
abilities, negative at high ones), and the tests there run longer, since the
bank has fewer items of matching difficulty.
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane_irt as irt

rng = np.random.default_rng(2026)
bank = irt.IRTModel.from_parameters(
    discrimination=rng.lognormal(0.2, 0.25, 150),
    difficulty=rng.normal(0.0, 1.0, 150),
)
design = irt.simulate_cat(bank, grid=np.linspace(-3, 3, 13), se_target=0.3,
                          min_items=5, max_items=40, replications=200, seed=7)
print(design)

ax = irt.plotting.plot_cat(design)
ax.figure.set_size_inches(7.0, 4.4)
plt.show()
