"""Reader module throughput: CSV export and parsed events.

Builds an acquisition of 2,000 "dorvel" events of 16 channels x 4 windows x
64 samples in a temporary directory, then measures
- `export_csv` over all events (events/s and CSV MB/s), against Python's csv
  module writing the same rows from lists made beforehand;
- `parsed_event` over the same events, each dictionary dropped once made, as
  a program that works through an acquisition does.
Each figure is the best of a few runs.
"""
import csv
import pathlib
import shutil
import struct
import tempfile
import time

import velloc

EVENTS, CHANNELS, WINDOWS, SAMPLES = 2000, 16, 4, 64
RUNS = 5


def event_bytes(event):
    words = []
    for channel in range(CHANNELS):
        words.append((channel << 8) | (event % WINDOWS))
        # Stored complemented; the parser undoes it.
        words += [~((event * 37 + channel * 11 + k) % 1024) & 0xFFFF for k in range(WINDOWS * SAMPLES)]
        words.append(0)
    return b"\x00" + struct.pack(f"<{len(words)}H", *words) + b"\x00\x00"


def build_acquisition(directory):
    text = (f"params:\n  model: dorvel\n  channels: {CHANNELS}\n  windows: {WINDOWS}\n"
            f"  samples: {SAMPLES}\nregisters: {{}}\n")
    directory.mkdir()
    (directory / "metadata.yml").write_text(text)
    meta = text.encode()
    data = bytearray(struct.pack("<HHI", 1, 0, len(meta)) + meta)
    index = bytearray()
    for i in range(EVENTS):
        event = event_bytes(i)
        index += struct.pack("<II", len(data), len(event))
        data += event
    (directory / "0.bin").write_bytes(bytes(data))
    (directory / "0.idx").write_bytes(bytes(index))
    return velloc.Acquisition(directory)


def best_time(action, scratch=None):
    """The shortest of RUNS runs. With `scratch`, each run gets a new empty
    folder below it, removed after the run is timed: files are written anew,
    as an export into a fresh folder does."""
    best = float("inf")
    for run in range(RUNS):
        folder = None
        if scratch is not None:
            folder = scratch / f"run {run}"
            folder.mkdir()
        start = time.perf_counter()
        action(folder)
        best = min(best, time.perf_counter() - start)
        if folder is not None and run + 1 < RUNS:
            shutil.rmtree(folder)
    return best


def rows_of(acq, numbers):
    """The export's rows as plain Python values; the events start at one window
    for every channel, so their labels are the merged labels."""
    rows = []
    for evt_num, index in enumerate(numbers):
        event = acq.parsed_event(index)
        labels, data, times = event["window_labels"], event["data"], event["time"]
        for r in range(WINDOWS * SAMPLES):
            row = [0, evt_num]
            for c in range(CHANNELS):
                row += [labels[c][r // SAMPLES], int(round(data[c][r] * 10) / 10), times[c][r]]
            rows.append(row)
    return rows


def python_csv(path, header, rows):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        acq = build_acquisition(tmp / "bench")
        indices = list(range(EVENTS))

        # Measured before the csv module's rows exist, so that neither side pays
        # for the other's memory.
        exports = tmp / "velloc"
        exports.mkdir()
        export_s = best_time(lambda out: velloc.export_csv(acq, indices, out, False), exports)
        files = sorted((exports / f"run {RUNS - 1}").iterdir())
        csv_bytes = sum(p.stat().st_size for p in files)

        def parse_all(_):
            for i in indices:
                acq.parsed_event(i)

        parse_s = best_time(parse_all)

        groups = [indices[i:i + 1000] for i in range(0, EVENTS, 1000)]
        header = files[0].read_text().split("\n", 1)[0].split(",")
        group_rows = [rows_of(acq, group) for group in groups]
        written = tmp / "python"
        written.mkdir()
        python_s = best_time(
            lambda out: [python_csv(out / f.name, header, rows) for f, rows in zip(files, group_rows)], written)
        if [(written / f"run {RUNS - 1}" / f.name).read_bytes() for f in files] != [f.read_bytes() for f in files]:
            raise SystemExit("velloc_bench: the csv module's files differ from the export's")

    print(f"BENCH export-csv {EVENTS / export_s:.0f} events/s")
    print(f"BENCH export-csv-mbps {csv_bytes / export_s / 1e6:.1f} MB/s")
    print(f"BENCH export-csv-ratio {python_s / export_s:.1f} x")
    print(f"BENCH parsed-event {EVENTS / parse_s:.0f} events/s")


if __name__ == "__main__":
    main()
