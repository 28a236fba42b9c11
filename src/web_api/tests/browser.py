"""Headless Chromium for the page tests: the rendered DOM of a page after its
scripts have run for a while, and screenshots kept for a person to look at."""

import os
import pathlib
import shutil
import subprocess

CHROMIUM = shutil.which("chromium")


def chromium(url, *flags, budget_ms=4500):
    """Loads `url`, lets its scripts run for `budget_ms` of virtual time (which
    stands still while a request is pending) and returns what Chromium prints."""
    assert CHROMIUM, "chromium is missing: run scripts/install-deps.sh (make test installs it)"
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               f"--virtual-time-budget={budget_ms}", *flags, url]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def artifacts_dir(tmp_path):
    """$KESTROVA_ARTIFACTS (set by scripts/run-pytest.sh), else the test's own folder."""
    where = os.environ.get("KESTROVA_ARTIFACTS")
    if not where:
        return tmp_path
    path = pathlib.Path(where)
    path.mkdir(parents=True, exist_ok=True)
    return path


def screenshot(url, path, *flags, size="1200,2400", budget_ms=4500):
    chromium(url, f"--window-size={size}", f"--screenshot={path}", *flags, budget_ms=budget_ms)
    assert path.stat().st_size > 0, f"no screenshot at {path}"
    return path
