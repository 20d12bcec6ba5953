"""
DIF curves by group
===================

Two groups of 2,000 simulated examinees answer the same 20 Rasch items; the
focal group is one standard deviation less able than the reference group,
and item 7 is 0.6 logits harder for it (DIF).  For each item,
:func:`korvane_irt.plotting.plot_dif` draws the mean item score of each group
among the persons with the same total score, beside the model's expected
score, with the number of persons at each score as bars.

Matched on the total score, the two groups agree on item 3 although their
mean abilities differ by one standard deviation; on item 7 the focal group
scores lower at every total score: that gap is what
:func:`korvane_irt.dif` tests.
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane_irt as irt

rng = np.random.default_rng(3)
b = np.linspace(-2.0, 2.0, 20)
model = irt.IRTModel.from_parameters(np.ones(20), b)
group = np.repeat(["reference", "focal"], 2000)
theta = np.where(group == "focal", rng.normal(-1.0, 1.0, 4000), rng.normal(0.0, 1.0, 4000))
difficulty = np.tile(b, (4000, 1))
difficulty[group == "focal", 6] += 0.6                     # item7 is harder for the focal group
responses = (rng.random((4000, 20)) < 1.0 / (1.0 + np.exp(-(theta[:, None] - difficulty)))).astype(int)

fig, (left, right) = plt.subplots(1, 2, figsize=(11.0, 4.4), sharey=True, layout="constrained")
for item, ax in (("item3", left), ("item7", right)):
    irt.plotting.plot_dif(model, responses, group, item, reference="reference", ax=ax)
print(irt.dif(responses, group, reference="reference").table)
plt.show()
