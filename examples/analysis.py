"""IRT analyses of the LSAT section 6 data and of a rating scale with korvane_irt.

Fit the 2PL model, compare the estimates with the published ones, score the
examinees, check item fit and local dependence, design an adaptive test on the
fitted bank; then fit the graded, partial credit and rating scale models to
the three-category Environment questionnaire, compare them, save the bank;
design an adaptive test with exposure control and content balancing on a
larger mixed bank, and draw the usual pictures (with a Wright map, the test characteristic
curve and DIF curves by group).  Runs from an installed wheel: the data ship
inside the package.

Run:  python examples/analysis.py [output directory, default ./lsat6_output]
"""

import sys
from pathlib import Path
from typing import Any, Callable

import numpy as np

import korvane_irt as irt


def show(table: Any) -> None:
    """Print a result table (a DataFrame with pandas, a structured array without)."""
    if isinstance(table, np.ndarray):
        names = table.dtype.names
        print("  " + " ".join(f"{n:>10s}" for n in names))
        for row in table:
            print("  " + " ".join(f"{v:>10.4f}" if isinstance(v, float) else f"{str(v):>10s}" for v in row))
    else:
        print(table.to_string(float_format=lambda v: f"{v:.4f}"))


def main(out_dir: Path) -> None:
    data = irt.datasets.load_lsat6()
    published = irt.datasets.LSAT6_PUBLISHED
    pub_a, pub_b = np.asarray(published["discrimination"]), np.asarray(published["difficulty"])
    print(f"LSAT section 6: {data.n_persons} examinees, {data.n_items} items\n")

    # ---- fit ------------------------------------------------------------------
    model = irt.fit(data, "2pl")
    assert model.se_discrimination is not None and model.se_difficulty is not None
    print(model.summary())
    print("\nEstimates next to the published ones (Rizopoulos 2006)")
    print(f"  {'item':8s} {'a':>8s} {'se(a)':>7s} {'pub. a':>8s} {'b':>8s} {'se(b)':>7s} {'pub. b':>8s}")
    for j, name in enumerate(model.item_names):
        print(f"  {name:8s} {model.discrimination[j]:8.4f} {model.se_discrimination[j]:7.4f} "
              f"{pub_a[j]:8.4f} {model.difficulty[j]:8.4f} "
              f"{model.se_difficulty[j]:7.4f} {pub_b[j]:8.4f}")
    print(f"  log-likelihood {model.loglik:.3f}, published {published['loglik']:.3f}")

    one_pl = irt.fit(data, "1pl")
    print(f"\n1PL: common slope {one_pl.discrimination[0]:.4f}, log-likelihood {one_pl.loglik:.3f}; "
          f"AIC 1PL {one_pl.aic:.1f} vs 2PL {model.aic:.1f}, BIC {one_pl.bic:.1f} vs {model.bic:.1f}")

    # ---- scores ---------------------------------------------------------------
    patterns, counts, _ = irt.datasets.load_lsat6_patterns()
    print("\nScores of a few response patterns (EAP, MAP, WLE, EAPsum; standard errors in brackets)")
    pick = [0, 7, 15, 27, 31]
    scored = {m: model.score(patterns[pick], m) for m in ("eap", "map", "wle", "eapsum")}
    for i, p in enumerate(pick):
        cells = "  ".join(f"{scored[m].theta[i]:6.3f} ({scored[m].se[i]:.3f})" for m in scored)
        print(f"  {''.join(map(str, patterns[p]))}  x{counts[p]:<4d} {cells}")

    # ---- item fit and local dependence ------------------------------------------
    print("\nOverall fit (limited information)")
    print(irt.model_fit(model, data))
    print("\nItem fit (S-X2 by summed score, item RMSEA; infit/outfit as descriptive mean squares at EAP "
          "abilities)")
    show(irt.item_fit(model, data).table)
    print()
    print(irt.reliability(model, data))
    print()
    print(irt.compare(one_pl, model))
    ld = irt.local_dependence(model, data)
    print("\nLocal dependence: item pairs ranked by adjusted Q3 (Q3 minus the mean Q3 "
          f"{ld.q3_mean:.3f}), largest first; LD chi-square beside it")
    show(ld.table)

    # ---- adaptive test design ---------------------------------------------------
    cat = irt.simulate_cat(model, grid=np.linspace(-3, 1, 5), se_target=0.84, replications=400, seed=1)
    print("\nAdaptive test on the fitted bank, stop at posterior SD 0.84 (400 runs per ability)")
    show(cat.table)

    # ---- a polytomous questionnaire ----------------------------------------------------
    env = irt.datasets.load_environment()
    ref = irt.datasets.ENVIRONMENT_REFERENCE
    print(f"\nEnvironment questionnaire: {env.n_persons} respondents, {env.n_items} items, codes 1-3\n")
    graded = irt.fit(env, "graded")
    print(graded.summary())
    print(f"  log-likelihood {graded.loglik:.4f}, reference {ref['grm_61_nodes']:.4f} (same grid)")
    fits = {
        "graded, common slope": irt.fit(env, "graded", equal_slopes=True),
        "graded": graded,
        "partial credit": irt.fit(env, "pcm"),
        "generalized partial credit": irt.fit(env, "gpcm"),
        "rating scale": irt.fit(env, "rsm"),
    }
    print("\nModels compared (the paper reports -1091.232 and -1106.334 for the graded models)")
    print(f"  {'model':28s} {'log-lik':>10s} {'params':>6s} {'AIC':>9s} {'BIC':>9s}")
    for label, m in fits.items():
        print(f"  {label:28s} {m.loglik:10.3f} {m.n_parameters:6d} {m.aic:9.2f} {m.bic:9.2f}")
    print("\nFit of the graded model")
    print(irt.model_fit(graded, env))
    show(irt.item_fit(graded, env).table)
    print(irt.reliability(graded, env))
    env_scores = graded.score(env, "eap")
    print(f"\nEAP scores: mean {env_scores.theta.mean():.3f}, mean posterior SD {env_scores.se.mean():.3f}")
    out_dir.mkdir(parents=True, exist_ok=True)
    graded.save(out_dir / "environment_graded.json")
    again = irt.load_model(out_dir / "environment_graded.json")
    assert graded.bank is not None and again.bank is not None
    same = all(p.tobytes() == q.tobytes() for p, q in zip(graded.bank.params, again.bank.params))
    print(f"Bank saved to {out_dir / 'environment_graded.json'} and read back: same bits {same}")

    designs = adaptive_designs()

    # ---- pictures -----------------------------------------------------------------
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\n(matplotlib is not installed: run python3 -m pip install '.[plot]' in the korvane checkout, "
              "or pip install 'korvane[plot]', for the pictures)")
        return
    from korvane_irt import plotting

    out_dir.mkdir(parents=True, exist_ok=True)
    pictures: dict[str, Callable[[], Any]] = {
        "icc.png": lambda: plotting.plot_icc(model),
        "information.png": lambda: plotting.plot_information(model),
        "cat.png": lambda: plotting.plot_cat(cat),
        "q3.png": lambda: plotting.plot_q3(ld),
        "environment_categories.png": lambda: plotting.plot_category_curves(graded, "Nuclear"),
        "environment_information.png": lambda: plotting.plot_information(graded, items=True),
        "cat_exposure.png": lambda: designs["Sympson-Hetter 0.25"].plot_exposure(),
        "cat_exposure_uncontrolled.png": lambda: designs["no control"].plot_exposure(),
        "cat_conditional.png": lambda: designs["Sympson-Hetter 0.25"].plot_conditional(),
        "cat_theta_history.png": lambda: designs["Sympson-Hetter 0.25"].plot_theta_history(runs=[0, 1, 2, 3, 4]),
        "tcc.png": lambda: plotting.plot_tcc(model, data),
        "environment_wright_map.png": lambda: plotting.plot_wright_map(fits["partial credit"], env),
        "dif_curves.png": lambda: draw_dif_curves(model),
    }
    for file_name, draw in pictures.items():
        ax = draw()
        ax.figure.savefig(out_dir / file_name, dpi=100, bbox_inches="tight")
        plt.close(ax.figure)
    print(f"\nPictures written to {out_dir}/: " + ", ".join(pictures))


def draw_dif_curves(model: Any) -> Any:
    """DIF curves of two items on data simulated from the fitted 2PL: two groups half an SD apart, item3 with DIF."""
    import matplotlib.pyplot as plt

    from korvane_irt import plotting

    rng = np.random.default_rng(11)
    group = np.repeat(["reference", "focal"], 1000)
    theta = rng.normal(np.where(group == "focal", -0.5, 0.0), 1.0)
    b = np.tile(model.difficulty, (group.size, 1))
    b[group == "focal", 2] += 0.8  # item3 is harder for the focal group
    p = 1.0 / (1.0 + np.exp(-model.discrimination * (theta[:, None] - b)))
    responses = (rng.random(p.shape) < p).astype(int)
    fig, axes = plt.subplots(1, 2, figsize=(11.0, 4.4), sharey=True, layout="constrained")
    for item, ax in zip(("item1", "item3"), axes):
        plotting.plot_dif(model, responses, group, item, reference="reference", ax=ax)
    fig.suptitle("Simulated from the fitted 2PL: item3 has DIF against the focal group, item1 none")
    return axes[0]


def mixed_bank(seed: int = 2026) -> Any:
    """A 240-item bank with known parameters: 180 3PL items and 60 graded items with four categories."""
    rng = np.random.default_rng(seed)
    n3, ng = 180, 60
    a = np.concatenate([rng.lognormal(0.1, 0.3, n3), rng.lognormal(0.2, 0.25, ng)])
    b: list[Any] = list(rng.normal(0.0, 1.0, n3))
    for _ in range(ng):
        centre = rng.normal(0.0, 0.8)
        b.append(tuple(np.sort(centre + rng.normal(0.0, 0.7, 3))))
    guessing = np.concatenate([rng.uniform(0.1, 0.25, n3), np.zeros(ng)])
    return irt.IRTModel.from_parameters(a, b, guessing=guessing, model=["3pl"] * n3 + ["graded"] * ng,
                                        categories=[(0, 1)] * n3 + [(0, 1, 2, 3)] * ng)


def adaptive_designs() -> dict[str, Any]:
    """One adaptive test design without exposure control and with three kinds of it, on 2,000 simulated examinees;
    the largest exposure rate of each controlled design beside the bound sampling alone gives."""
    bank = mixed_bank()
    areas = ["algebra", "geometry", "statistics", "reasoning"]
    content = {"areas": [areas[j % 4] for j in range(bank.n_items)],
               "targets": {"algebra": 0.3, "geometry": 0.3, "statistics": 0.2, "reasoning": 0.2}}
    theta = np.random.default_rng(7).normal(size=2000)
    rules: dict[str, Any] = dict(estimator="eap", selection="mfi", se_target=0.3, min_items=10, max_items=30,
                                 content=content)
    designs = {
        "no control": irt.simulate_cat(bank, theta, seed=1, **rules),
        "randomesque 5": irt.simulate_cat(bank, theta, seed=1, exposure="randomesque", randomesque=5, **rules),
        "Sympson-Hetter 0.25": irt.simulate_cat(bank, theta, seed=1, exposure="sympson-hetter", max_exposure=0.25,
                                                **rules),
        "item eligibility 0.25": irt.simulate_cat(bank, theta, seed=1, exposure="eligibility", max_exposure=0.25,
                                                  **rules),
    }
    print(f"\nAdaptive tests on a {bank.n_items}-item mixed bank (180 3PL, 60 graded items, known parameters): "
          "EAP, maximum information,\n  Kingsbury-Zara content targets 30/30/20/20 %, stop at SE 0.3 "
          "(10 to 30 items), 2,000 examinees from N(0, 1)")
    print(f"  {'exposure control':22s} {'length':>7s} {'RMSE':>7s} {'r':>6s} {'max exp.':>9s} {'unused':>7s} "
          f"{'overlap':>8s}")
    for label, result in designs.items():
        ex, summary = result.exposure_report, result.summary
        print(f"  {label:22s} {summary['mean_items']:7.2f} {summary['rmse']:7.3f} {summary['correlation']:6.3f} "
              f"{ex['max_rate']:9.3f} {100 * ex['share_unused']:6.1f}% {ex['overlap']:8.3f}")
    print("\nThe largest exposure rate against its target, beside what sampling alone gives: the items held at "
          "the target\n  keep the largest of their rates below the 95% bound with probability 0.95")
    print(f"  {'exposure control':22s} {'target':>7s} {'max exp.':>9s} {'SE':>7s} {'excess':>8s} {'near':>5s} "
          f"{'95% bound':>10s}")
    for label, result in designs.items():
        if result.max_exposure is None:
            continue
        ex = result.exposure_report
        print(f"  {label:22s} {result.max_exposure:7.2f} {ex['max_rate']:9.3f} {ex['rate_se']:7.4f} "
              f"{ex['max_excess_se']:+6.1f}SE {int(ex['n_near_target']):5d} {ex['max_bound']:10.3f}")
    chosen = designs["Sympson-Hetter 0.25"]
    calibration = chosen.calibration
    assert calibration is not None  # a Sympson-Hetter design is calibrated before its runs
    print(f"\nSympson-Hetter calibration (exposure parameters by iterative simulation): {calibration.verdict}")
    show(calibration.table)
    print("\nBy decile of true ability, with Sympson-Hetter control")
    show(chosen.table)
    print("\nTest lengths")
    show(chosen.length_distribution)
    return designs


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("lsat6_output"))
