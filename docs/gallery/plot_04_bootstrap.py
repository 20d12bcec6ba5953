"""
Bootstrap distributions of a 2PL fit
====================================

:func:`korvane_irt.bootstrap` resamples the 1000 LSAT section 6 examinees
with replacement 200 times and refits the 2PL model by EM on each replicate
(the kernel :func:`korvane.bootstrap_fit_2pl`, on a 41-node grid with normal
weights, the N(0, 1) scale; here at most 300 EM iterations per replicate, to
a log-likelihood change below 1e-4).  The histograms show the replicate estimates of
each item's slope ``a`` and difficulty ``b``; the black line is the estimate
on the full data.  The easy items 1 and 5 have long-tailed, skewed
difficulty distributions: with few wrong answers their location is poorly
determined, as their large standard errors say, and in some replicates the
estimate runs into the bounds the kernel's EM keeps (``a`` in [0.1, 5],
``b`` in [−6, 6]): the bars at ``b = −6`` and at the smallest slopes.
"""

import matplotlib.pyplot as plt
from matplotlib.ticker import MaxNLocator
import numpy as np

import korvane_irt as irt

data = irt.datasets.load_lsat6()
model = irt.fit(data, "2pl")
boot = irt.bootstrap(data, 200, model=model, seed=1, max_iter=300, tol=1e-4)
print(boot)

fig, axes = plt.subplots(2, 5, figsize=(11, 4.8), layout="constrained")
rows = (("a", boot.discrimination, boot.estimate_discrimination, "C0"),
        ("b", boot.difficulty, boot.estimate_difficulty, "C2"))
for r, (symbol, draws, estimate, colour) in enumerate(rows):
    for j, name in enumerate(boot.item_names):
        ax = axes[r, j]
        values = draws[:, j]
        ax.hist(values, bins=25, color=colour, alpha=0.75)
        ax.axvline(estimate[j], color="black", linewidth=1.4)
        ax.set_title(f"{name}: {symbol} = {estimate[j]:.2f}", fontsize=9)
        ax.set_xlabel(f"{symbol} (SE {np.std(values, ddof=1):.2f})", fontsize=8)
        ax.tick_params(labelsize=7)
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
        if j == 0:
            ax.set_ylabel("replicates", fontsize=8)
fig.suptitle("Bootstrap distributions of the LSAT6 2PL estimates (200 replicates)")
plt.show()
