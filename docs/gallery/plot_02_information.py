"""
Test information and standard error
===================================

The Fisher information of the LSAT section 6 test (the sum of the items'
information, thin lines named in the legend) and the standard error of an
ability estimate, ``1 / sqrt(information)``, on the right-hand axis.  Five
easy items measure best below the average: the standard error is smallest
near θ = −2 and grows quickly above 0.  The standard-error axis stops at four
times its smallest value, the range where the test measures; far from the
items the curve leaves the picture.  A test with more than ten items has only
its five most informative items named (``label_items=`` chooses how many).
"""

import matplotlib.pyplot as plt

import korvane_irt as irt

data = irt.datasets.load_lsat6()
model = irt.fit(data, "2pl")

ax = irt.plotting.plot_information(model, items=True)
ax.figure.set_size_inches(7.0, 4.4)
plt.show()
