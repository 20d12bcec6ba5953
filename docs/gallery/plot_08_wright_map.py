"""
Wright map: persons and items on one scale
==========================================

The partial credit model fitted to the Environment questionnaire (291
respondents, six items with three categories).  On the left the respondents'
EAP abilities, on the right each item's two thresholds b1 and b2, the
abilities at which the neighbouring categories are equally likely, on the
same θ scale.  Items are ordered by their mean location.

Most respondents sit below the first thresholds: they choose the lowest
category ("very concerned") for most items, and the second thresholds, above
θ = 1, are reached by few respondents.  A threshold far from every person
(RiverSea's b2) is measured by few answers.
"""

import matplotlib.pyplot as plt

import korvane_irt as irt

data = irt.datasets.load_environment()
model = irt.fit(data, "pcm")

ax = irt.plotting.plot_wright_map(model, data)
plt.show()
