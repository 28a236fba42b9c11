#!/usr/bin/env bash
# Runs every Python test folder against the modules in <build>/python with
# Debian's interpreter; further arguments go to pytest (e.g. -k <expr>).
# A run that collects no test fails: a mistyped -k or a discovery that finds
# nothing must not pass for a green run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift $(( $# > 0 ? 1 : 0 ))
mapfile -t dirs < <(find velloc src scripts testsupport -type d -name tests -exec sh -c 'ls "$1"/test_*.py >/dev/null 2>&1 && echo "$1"' _ {} \; | sort)
if ((${#dirs[@]} == 0)); then
  echo "run-pytest: no folder of Python tests found" >&2
  exit 1
fi
build=$(realpath "$build")  # relative to the project root, or absolute
# testsupport/python: the helpers every test folder shares (waits, ports).
export PYTHONPATH="$build/python:$PWD/testsupport/python${PYTHONPATH:+:$PYTHONPATH}"
# Screenshots and other things a test keeps for a person to look at.
export KESTROVA_ARTIFACTS="$build/test-artifacts"
set +e
/usr/bin/python3 -m pytest -q "$@" "${dirs[@]}"
rc=$?
set -e
# 5: pytest collected no test.
if ((rc == 5)); then
  echo "run-pytest: no test was collected" >&2
fi
exit $rc
