"""scripts/run-pytest.sh, which runs these tests: a run that collects no test
fails, so that a mistyped -k or a discovery that finds nothing never passes."""

import pathlib
import subprocess

import velloc

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "run-pytest.sh"
BUILD = pathlib.Path(velloc.__file__).resolve().parents[1]  # <build>/python/velloc...so


def test_a_run_that_collects_no_test_fails():
    done = subprocess.run(["bash", str(SCRIPT), str(BUILD), "-k", "no_test_is_named_like_this"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode != 0, done.stdout
    assert "run-pytest: no test was collected" in done.stderr
