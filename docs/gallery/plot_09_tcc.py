"""
Test characteristic curve
=========================

The expected total score of the Environment questionnaire under the graded
model, the sum of the six items' expected scores (categories counted from 0,
so the total runs from 0 to 12), against ability.  The points are the
observed mean total scores of the respondents, sorted by their WLE ability
estimate and cut into ten groups of equal size: they follow the curve, as
they should when the model fits.

The curve converts between the two scales: a respondent at θ = 1 is expected
to score about 5 of 12.
"""

import matplotlib.pyplot as plt

import korvane_irt as irt

data = irt.datasets.load_environment()
model = irt.fit(data, "graded")

ax = irt.plotting.plot_tcc(model, data)
plt.show()
