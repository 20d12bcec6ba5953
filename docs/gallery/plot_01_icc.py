"""
Item characteristic curves
==========================

The probability of a correct answer against ability for each of the five
LSAT section 6 items, from a 2PL fit on the N(0, 1) ability scale.  All five
items are easy (every difficulty is below 0), so the curves sit to the left
of the average examinee; their slopes are similar.
"""

import matplotlib.pyplot as plt

import korvane_irt as irt

data = irt.datasets.load_lsat6()
model = irt.fit(data, "2pl")
print(model.summary())

ax = irt.plotting.plot_icc(model)
ax.axhline(0.5, color="0.6", linewidth=0.8, linestyle=":")
ax.figure.set_size_inches(7.0, 4.4)
plt.show()
