"""
Test information and standard error
===================================

The Fisher information of the LSAT section 6 test (the sum of the items'
information, thin grey lines) and the standard error of an ability estimate,
``1 / sqrt(information)``, on the right-hand axis.  Five easy items measure
best below the average: the standard error is smallest near θ = −2 and grows
quickly above 0.
"""

import matplotlib.pyplot as plt

import korvane_irt as irt

data = irt.datasets.load_lsat6()
model = irt.fit(data, "2pl")

ax = irt.plotting.plot_information(model, items=True)
ax.figure.set_size_inches(7.0, 4.4)
plt.show()
