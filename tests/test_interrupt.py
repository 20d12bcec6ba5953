"""Ctrl-C during a long call: SIGINT ends the call with KeyboardInterrupt
within a fraction of a second, nothing is returned, and the process goes on
working.  Each case runs in a child process; a helper process sends SIGINT
and reports the monotonic time at which it did, so the child measures the
latency itself.

The suite may be started with SIGINT ignored or blocked (a job that a
non-interactive shell puts in the background ignores it, and children
inherit that), so every child that waits for Ctrl-C sets the handler that
raises KeyboardInterrupt and unblocks the signal itself."""

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Latency allowed between the signal and the KeyboardInterrupt caught in the
# child; the cancellation points come every few milliseconds.
MAX_LATENCY = 0.5
# When the helper sends SIGINT after the call has started (the child builds
# its data before it starts the helper, so this only covers the helper's
# start-up).
DELAY = 0.3

# Calls that run far longer than DELAY (minutes or more) when not interrupted.
CALLS = {
    "bootstrap": "korvane.bootstrap_fit_2pl(responses, 1_000_000, 21, 500, 0.0, 7)",
    "gibbs": "korvane.gibbs_sample_2pl(responses, 10**9, 10**9 - 1, 1, 7)",
    "em_loop": "korvane.em_fit_2pl(big, 41, 10**9, -1.0)",
    "e_step": "korvane.e_step_complete(wide, nodes, np.ones(len(nodes)), a_wide, b_wide, 0.0, 1.0)",
}

CHILD = textwrap.dedent(
    """
    import json, os, signal, subprocess, sys, time
    import numpy as np
    import korvane

    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    case, forked = sys.argv[1], sys.argv[2] == "1"
    rng = np.random.default_rng(5)
    responses = (rng.random((2000, 20)) < 0.6).astype(np.int32)
    big = (rng.random((20000, 40)) < 0.6).astype(np.int32)
    wide = (rng.random((20000, 1000)) < 0.6).astype(np.int32)
    nodes = np.linspace(-4, 4, 1000)
    a_wide, b_wide = np.ones(1000), np.zeros(1000)
    small = responses[:300, :8].copy()

    def reference():
        return korvane.em_fit_2pl(small, 21, 50, 1e-6)

    before = reference()
    if forked:
        pid = os.fork()
        if pid:
            _, status = os.waitpid(pid, 0)
            sys.exit(os.waitstatus_to_exitcode(status))

    helper = subprocess.Popen(
        [sys.executable, "-c",
         "import os, signal, sys, time; time.sleep(float(sys.argv[2])); "
         "print(repr(time.monotonic()), flush=True); os.kill(int(sys.argv[1]), signal.SIGINT)",
         str(os.getpid()), sys.argv[3]],
        stdout=subprocess.PIPE, text=True)
    outcome, caught = "returned", None
    try:
        result = CALL
    except KeyboardInterrupt:
        caught = time.monotonic()
        outcome = "interrupted"
    sent = float(helper.stdout.read())
    helper.wait()
    after = reference()
    same = all(np.array_equal(np.asarray(x), np.asarray(y)) for x, y in zip(before, after))
    print(json.dumps({"outcome": outcome,
                      "latency": None if caught is None else caught - sent,
                      "usable": same}), flush=True)
    """
)


def _ignore_sigint():
    # A shell's background job starts with SIGINT ignored; a runner may also block it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


@pytest.mark.parametrize(
    "case, forked, inherited",
    [(case, forked, None) for case in sorted(CALLS) for forked in (False, True)]
    # Started with SIGINT ignored and blocked: the child restores Ctrl-C itself.
    + [("bootstrap", False, _ignore_sigint), ("em_loop", True, _ignore_sigint)],
    ids=[f"{case}-{'forked' if forked else 'direct'}" for case in sorted(CALLS) for forked in (False, True)]
    + ["bootstrap-direct-ignored", "em_loop-forked-ignored"],
)
def test_sigint_stops_a_long_call(case, forked, inherited):
    script = CHILD.replace("CALL", CALLS[case])
    out = subprocess.run(
        [sys.executable, "-c", script, case, "1" if forked else "0", str(DELAY)],
        capture_output=True, text=True, timeout=300, env=os.environ.copy(), preexec_fn=inherited,
    )
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted"
    assert 0.0 <= report["latency"] < MAX_LATENCY, report
    assert report["usable"]


def test_signal_handler_that_does_not_raise_lets_the_call_finish():
    # A Python handler runs during the call; when it does not raise, the call
    # goes on and returns the same result as without the signal.
    script = textwrap.dedent(
        """
        import os, signal, subprocess, sys
        import numpy as np
        import korvane
        seen = []
        signal.signal(signal.SIGUSR1, lambda *_: seen.append(1))
        rng = np.random.default_rng(3)
        responses = (rng.random((2000, 10)) < 0.6).astype(np.int32)
        quiet = korvane.bootstrap_fit_2pl(responses, 16, 21, 100, 1e-8, 11)
        helper = subprocess.Popen([sys.executable, "-c",
            "import os, signal, sys, time; time.sleep(0.3); os.kill(int(sys.argv[1]), signal.SIGUSR1)",
            str(os.getpid())])
        loud = korvane.bootstrap_fit_2pl(responses, 16, 21, 100, 1e-8, 11)
        helper.wait()
        print(len(seen), all(np.array_equal(x, y) for x, y in zip(quiet, loud)))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "True"]
