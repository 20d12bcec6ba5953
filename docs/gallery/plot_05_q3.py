"""
Local dependence: Q3 heat map
=============================

Yen's Q3 is the correlation of two items' residuals ``x - P(θ)`` over the
examinees, at each examinee's estimated ability.  Under the model the
residuals of different items are nearly uncorrelated, but Q3 is not centred
on 0: it sits near ``-1 / (n_items - 1)``.  The heat map therefore draws the
adjusted Q3, ``Q3 - mean Q3`` (the mean is in the title), with a colour scale
fitted to it.  Here 2000 examinees answer 10 simulated 2PL items, and a third
of them copy their answer to item 7 onto item 8, as happens when two items
share a stimulus: the pair stands out in red.  ``statistic="ld_chi2"`` draws
the LD χ² of each pair instead (right).
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane_irt as irt

rng = np.random.default_rng(11)
truth = irt.IRTModel.from_parameters(
    discrimination=rng.uniform(0.8, 2.0, 10),
    difficulty=np.linspace(-1.5, 1.5, 10),
)
theta = rng.normal(size=2000)
responses = truth.simulate(theta, seed=3)
copy = rng.random(2000) < 1 / 3
responses[copy, 7] = responses[copy, 6]           # item8 echoes item7

model = irt.fit(responses, "2pl")
ld = irt.local_dependence(model, responses, top=5)
print(ld.table)

fig, (left, right) = plt.subplots(1, 2, figsize=(12.0, 5.0), layout="constrained")
irt.plotting.plot_q3(ld, ax=left)
irt.plotting.plot_q3(ld, statistic="ld_chi2", annotate=False, ax=right)
plt.show()
