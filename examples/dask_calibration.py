"""Calibrate and score on a Dask cluster: from response files to item estimates and scores.

On this machine (a LocalCluster of two worker processes is started and
stopped by the script, and a Parquet data set of simulated examinees is
written to a temporary directory first):

    python3 examples/dask_calibration.py

On a real cluster (korvane installed on the client and on every worker; the
files on storage that every worker can read):

    dask scheduler                                   # on the scheduler machine, port 8786
    KORVANE_NUM_THREADS=1 dask worker tcp://SCHEDULER:8786 --nworkers -1 --nthreads 1   # each worker machine, one process per core
    python3 examples/dask_calibration.py --scheduler tcp://SCHEDULER:8786 \\
        --data '/shared/responses/*.parquet' --id-column student --missing 9 --out /shared/scores

The item columns are every column but the id column (or those named with
--items).  Codes are 0/1; empty cells and the --missing code are missing.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))

import korvane_irt as irt  # noqa: E402


def write_example_data(folder: Path, n_persons: int, n_items: int) -> Path:
    """Simulated examinees as Parquet files, one row per examinee, about 5 % coded 9 (not reached)."""
    import dask.array as da
    import dask.dataframe as dd

    rng = np.random.default_rng(2026)
    truth = irt.IRTModel.from_parameters(rng.uniform(0.7, 2.0, n_items), rng.normal(0.0, 1.0, n_items),
                                         item_names=[f"q{j:02d}" for j in range(1, n_items + 1)])
    theta = da.random.default_rng(7).standard_normal(n_persons, chunks=50_000)
    codes = truth.simulate(theta, seed=11)  # simulated on the workers, chunk by chunk
    not_reached = da.random.default_rng(8).random(codes.shape, chunks=codes.chunks) < 0.05
    codes = da.where(not_reached, 9, codes)
    frame = dd.from_dask_array(codes, columns=list(truth.item_names))
    frame["student"] = frame.index.astype("int64")
    path = folder / "responses"
    frame.to_parquet(path, write_index=False)
    return path


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786")
    parser.add_argument("--data", help="Parquet or CSV files, one row per examinee (default: simulated)")
    parser.add_argument("--items", nargs="*", help="item columns (default: every column but the id column)")
    parser.add_argument("--id-column", default=None, help="column of examinee ids")
    parser.add_argument("--missing", type=float, nargs="*", default=[9], help="missing codes (default 9)")
    parser.add_argument("--model", default="2pl", choices=["2pl", "1pl"])
    parser.add_argument("--out", help="directory for the scores as Parquet (default: only a summary is printed)")
    parser.add_argument("--persons", type=int, default=300_000, help="size of the simulated data set")
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        os.environ.setdefault("KORVANE_NUM_THREADS", "1")  # one korvane thread per worker process
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
    print(f"cluster: {client.scheduler.address}, {len(client.scheduler_info()['workers'])} workers")
    try:
        with tempfile.TemporaryDirectory() as tmp:
            data = args.data
            id_column = args.id_column
            if data is None:
                data = str(write_example_data(Path(tmp), args.persons, 30))
                id_column = "student"
                print(f"wrote {args.persons:,} simulated examinees to {data}")

            responses = irt.read_responses(data, args.items, id_column=id_column, missing=args.missing)
            print(f"responses: {responses.n_persons:,} persons x {responses.n_items} items "
                  f"in {responses.matrix.numblocks[0]} chunks")

            t0 = time.perf_counter()
            model = irt.fit(responses, args.model)
            print(f"fit in {time.perf_counter() - t0:.1f} s, {model.n_iter} E-steps on the cluster")
            print(model.summary())

            scores = model.score(responses, method="eap")
            if args.out:
                import dask.array as da
                import dask.dataframe as dd

                table = dd.from_dask_array(da.stack([scores.theta, scores.se], axis=1), columns=["theta", "se"])
                if responses.person_ids is not None:
                    table["person"] = dd.from_dask_array(responses.person_ids, index=table.index)
                table.to_parquet(args.out, write_index=False)
                print(f"scores written to {args.out}")
            else:
                import dask

                theta, se = dask.compute(scores.theta.mean(), scores.se.mean())
                print(f"EAP scores: mean {theta:.3f}, mean standard error {se:.3f}")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main(sys.argv[1:])
