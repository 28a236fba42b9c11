"""Reading a stored calibration item through the `Acquisition` property against
the interpreter's own `pickle.loads(gzip.decompress(item))` of the same item, in
the same run: a pedestal table of 128 channels x 512 windows x 32 samples, as
nested lists and as a numpy float32 array, in pickle protocols 2 and 5.

    BENCH calibration-<form>-p<protocol>-property <s> s         best of a few reads
    BENCH calibration-<form>-p<protocol>-stdlib <s> s
    BENCH calibration-<form>-p<protocol>-ratio <property / stdlib> x    goal: at most 1.0
"""
import gzip
import pathlib
import pickle
import sys
import tempfile
import time

import numpy as np

import velloc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "velloc" / "python_api" / "tests"))
from velloc_files import dorvel_event, make_acquisition  # noqa: E402

CHANNELS, WINDOWS, SAMPLES = 128, 512, 32
RUNS = 5


def tables():
    array = (np.arange(CHANNELS * WINDOWS * SAMPLES, dtype=np.float32) % 1000 / 8).reshape(
        CHANNELS, WINDOWS, SAMPLES)
    return {"lists": {"data": array.tolist()}, "array": {"data": array}}


def best(read):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        read()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = make_acquisition(pathlib.Path(tmp) / "bench", [dorvel_event(0, 2, 2, 3)])
        acq = velloc.Acquisition(root)
        for form, value in tables().items():
            for protocol in (2, 5):
                item = gzip.compress(pickle.dumps(value, protocol), 1)
                (root / "pedestals_calibration").write_bytes(item)
                ours = best(lambda: acq.pedestals_calibration)
                stdlib = best(lambda: pickle.loads(gzip.decompress(item)))
                name = f"calibration-{form}-p{protocol}"
                print(f"BENCH {name}-property {ours:.4f} s")
                print(f"BENCH {name}-stdlib {stdlib:.4f} s")
                print(f"BENCH {name}-ratio {ours / stdlib:.2f} x", flush=True)


if __name__ == "__main__":
    main()
