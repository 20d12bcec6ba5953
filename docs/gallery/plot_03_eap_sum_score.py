"""
EAP against sum score
=====================

Under the 2PL model two examinees with the same number of correct answers
can get different ability estimates: a correct answer to a more
discriminating item counts for more.  Here 3000 examinees answer 20
simulated items; each dot is one examinee's EAP estimate against their sum
score, and the line is the EAPsum estimate, the posterior mean given the sum
score alone (:meth:`korvane_irt.IRTModel.score` with ``method="eapsum"``,
computed from the Lord–Wingersky recursion).  The spread of the dots around
the line is what the response pattern adds beyond the sum score.
"""

import matplotlib.pyplot as plt
import numpy as np

import korvane_irt as irt

rng = np.random.default_rng(5)
truth = irt.IRTModel.from_parameters(
    discrimination=rng.uniform(0.5, 2.5, 20),
    difficulty=rng.normal(0.0, 1.0, 20),
)
theta = rng.normal(size=3000)
responses = truth.simulate(theta, seed=9)

model = irt.fit(responses, "2pl")
eap = model.score(responses, "eap")
eapsum = model.score(responses, "eapsum")
sum_score = responses.sum(axis=1)

scores = np.arange(21)
line = np.array([eapsum.theta[sum_score == s][0] if np.any(sum_score == s) else np.nan for s in scores])
spread = np.array([np.ptp(eap.theta[sum_score == s]) if np.sum(sum_score == s) > 1 else np.nan for s in scores])
print("sum score   EAPsum   range of EAP")
for s in scores:
    print(f"{s:9d} {line[s]:8.3f} {spread[s]:10.3f}")

fig, ax = plt.subplots(figsize=(7.0, 4.6), layout="constrained")
jitter = rng.uniform(-0.18, 0.18, sum_score.size)
ax.scatter(sum_score + jitter, eap.theta, s=6, alpha=0.35, color="C0", linewidths=0,
           label="EAP of each examinee")
ax.plot(scores, line, color="C3", marker="o", markersize=4, linewidth=1.8, label="EAPsum (sum score only)")
ax.set_xlabel("Sum score (number correct of 20)")
ax.set_ylabel("Ability estimate θ")
ax.set_title("EAP estimates against the sum score")
ax.set_xticks(np.arange(0, 21, 2))
ax.grid(True, alpha=0.3)
ax.legend(loc="upper left", frameon=False, markerscale=3)
plt.show()
