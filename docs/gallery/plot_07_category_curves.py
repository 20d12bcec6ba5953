"""
Category response curves and test information of a graded model
================================================================

The graded response model fitted to the Environment questionnaire: 291
respondents rate their concern about six environmental issues as
1 = very concerned, 2 = slightly concerned, 3 = not very concerned, so a
higher θ means less concern.  Each panel shows the probability of each
answer against ability for one item, its curves labelled with the original
codes.  A steep item such as AirPollution (slope about 3.3) separates the
answers sharply around its thresholds; LeadPetrol (slope about 1.4) does so
gradually.  For Nuclear, the item with the lowest thresholds, "very
concerned" stops being the most likely answer a little above θ = 0.  The
last panel shows the test information, the sum of the items' information
(thin grey lines), with the standard error of an ability estimate on the
right-hand axis: the questionnaire measures best between θ = 0 and 2.5,
where the thresholds lie, and little below the mean, among respondents who
are very concerned about everything (96 of the 291 answered 1 to all six
items).
"""

import matplotlib.pyplot as plt

import korvane_irt as irt

env = irt.datasets.load_environment()
model = irt.fit(env, "graded")
print(model.summary())

fig, axes = plt.subplots(2, 2, figsize=(10, 7.4), layout="constrained")
for ax, item in zip(axes.flat, ("LeadPetrol", "AirPollution", "Nuclear")):
    irt.plotting.plot_category_curves(model, item, ax=ax)
    ax.set_title(f"{item} (graded)")
irt.plotting.plot_information(model, items=True, ax=axes[1, 1])
fig.suptitle("Environment questionnaire: graded response model")
plt.show()
