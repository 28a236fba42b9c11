import faulthandler
import gzip
import math
import os
import pathlib
import pickle
import threading
import warnings

import pytest

import velloc
from velloc_files import dorvel_event, make_acquisition, run_isolated, stored_item, vembrel_event


def cell(value):
    if math.isnan(value):
        return ""
    if value.is_integer():
        return ("-" if math.copysign(1, value) < 0 else "") + str(abs(int(value)))
    return repr(value)


def expected_csv(acq, indices, pedestal=lambda c, w, k: 0.0):
    """The file of one group, built from the parsed events. Every channel that
    holds samples must share one list of window labels, so the merged labels are
    simply that list."""
    events = [acq.parsed_event(i) for i in indices]
    samples = acq.params["samples"]
    channels = sorted({c for e in events for c, data in enumerate(e["data"]) if data})
    timing = any(e["timing"] is not None for e in events)
    names = ["windnum_ch", "data_ch", "time_ch"] + (["timing_ch"] if timing else [])
    lines = [",".join(["acq_num", "evt_num"] + [f"{n}{c}" for c in channels for n in names])]
    for number, e in enumerate(events):
        labels = next(e["window_labels"][c] for c in channels)
        for row in range(len(labels) * samples):
            fields = ["0", str(number)]
            for c in channels:
                label = e["window_labels"][c][row // samples]
                value = e["data"][c][row] - pedestal(c, label, row % samples)
                fields += [str(label), cell(round(value * 10) / 10), str(e["time"][c][row])]
                if timing:
                    fields.append(str(e["timing"][c][row // samples]))
            lines.append(",".join(fields))
    return "\n".join(lines) + "\n"


def pedestal(c, w, k):
    return 0.5 * ((c + w + k) % 4)


def pedestal_table(channels=2, windows=2, samples=3):
    return {"data": [[[pedestal(c, w, k) for k in range(samples)] for w in range(windows)] for c in range(channels)]}


def group_file(out, group, name="run7"):
    return out / f"{name} (chunk {group}).csv"


def files_in(directory):
    return sorted(p.name for p in directory.iterdir())


@pytest.fixture
def acq(dorvel_acq):
    return velloc.Acquisition(dorvel_acq)


@pytest.fixture
def out(tmp_path):
    directory = tmp_path / "out"
    directory.mkdir()
    return directory


@pytest.mark.parametrize("stored, correct, subtract", [
    (False, False, False),
    (False, True, False),  # asked for, but none stored: exported uncorrected
    (True, False, False),
    (True, True, True),
])
def test_rows_with_and_without_pedestals(acq, dorvel_acq, out, stored, correct, subtract):
    if stored:
        (dorvel_acq / "pedestals_calibration").write_bytes(stored_item(pedestal_table()))
    assert velloc.export_csv(acq, [0, 1, 2], pathlib.Path(out), correct) is None
    assert files_in(out) == ["run7 (chunk 0).csv"]
    text = group_file(out, 0).read_text()
    assert text == expected_csv(acq, [0, 1, 2], pedestal if subtract else lambda c, w, k: 0.0)
    assert text.splitlines()[0] == "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1"
    if subtract:
        assert ".5" in text


# Pedestals asked for but not applied leave the files uncorrected and say why.
@pytest.mark.parametrize("content, reason", [
    (stored_item(pedestal_table())[:-12], "truncated"),
    (pickle.dumps(pedestal_table()), "gzip"),
    (gzip.compress(b"not a pickle"), "opcode"),
    (stored_item("a string"), "expected None, a mapping or a list"),
    (stored_item(None), "None"),
], ids=["truncated gzip", "not gzip", "gzip of a non-pickle", "pickled string", "pickled None"])
def test_undecodable_pedestals_warn_and_export_uncorrected(acq, dorvel_acq, out, content, reason):
    (dorvel_acq / "pedestals_calibration").write_bytes(content)
    with pytest.warns(RuntimeWarning) as record:
        velloc.export_csv(acq, [0, 1, 2], out, True)
    assert len(record) == 1
    message = str(record[0].message)
    assert "'run7'" in message and reason in message, message
    assert group_file(out, 0).read_text() == expected_csv(acq, [0, 1, 2])


@pytest.mark.parametrize("content, correct", [
    (None, True),  # absent
    (stored_item(pedestal_table()), True),
    (b"not gzip", False),  # not asked for: not read
], ids=["absent", "good", "not asked for"])
def test_pedestals_absent_good_or_not_asked_for_do_not_warn(acq, dorvel_acq, out, content, correct):
    if content is not None:
        (dorvel_acq / "pedestals_calibration").write_bytes(content)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        velloc.export_csv(acq, [0, 1, 2], out, correct)


def test_groups_of_a_thousand(acq, out):
    indices = [i % 3 for i in range(1001)]
    velloc.export_csv(acq=acq, indices=indices, out_dir=str(out), pedestals_correction=False)
    assert files_in(out) == ["run7 (chunk 0).csv", "run7 (chunk 1).csv"]
    assert group_file(out, 0).read_text() == expected_csv(acq, indices[:1000])
    assert group_file(out, 1).read_text() == expected_csv(acq, [1000 % 3])


@pytest.mark.parametrize("indices, exported", [
    ((2, 0, 99, 2), [2, 0, 2]),  # given order, repeats kept, unreadable left out without a gap
    (range(50, 53), []),  # nothing readable: a header of two fields
])
def test_indices_in_given_order(acq, out, indices, exported):
    velloc.export_csv(acq, indices, out, False)
    assert group_file(out, 0).read_text() == expected_csv(acq, exported)
    if not exported:
        assert group_file(out, 0).read_text() == "acq_num,evt_num\n"


def test_a_channel_empty_in_every_event_has_no_columns(tmp_path, out):
    both_on_channel_0 = dorvel_event(0, 2, 2, 3, blocks=[(0, 0), (0, 0)])
    acq = velloc.Acquisition(make_acquisition(tmp_path / "run7", [both_on_channel_0]))
    velloc.export_csv(acq, [0], out, False)
    text = group_file(out, 0).read_text()
    assert text.splitlines()[0] == "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0"
    assert text == expected_csv(acq, [0])


def test_timing_columns(tmp_path, out):
    events = [vembrel_event(i, 2, labels=[6, 7]) for i in range(2)]
    acq = velloc.Acquisition(make_acquisition(tmp_path / "run7", events, "vembrelv1_evalr2", 2, 8, 32))
    velloc.export_csv(acq, [1, 0], out, False)
    text = group_file(out, 0).read_text()
    assert text.splitlines()[0].endswith("windnum_ch1,data_ch1,time_ch1,timing_ch1")
    assert text == expected_csv(acq, [1, 0])


def test_an_existing_longer_file_is_replaced(acq, out):
    group_file(out, 0).write_text("stale line\n" * 10000)
    velloc.export_csv(acq, [1], out, False)
    assert group_file(out, 0).read_text() == expected_csv(acq, [1])


def test_no_indices_write_nothing_whatever_the_model(tmp_path, out):
    acq = velloc.Acquisition(make_acquisition(tmp_path / "run7", model="unknown"))
    assert velloc.export_csv(acq, [], out, True) is None
    assert files_in(out) == []


def export_error(call):
    with pytest.raises(Exception) as info:
        call()
    assert type(info.value).__module__ == "acquisition"
    return type(info.value).__name__, info.value.args[0]


@pytest.mark.parametrize("case, message", [
    ("missing_out_dir", "invalid path"),
    ("out_dir_is_a_file", "unknown"),
    ("unsupported_model", "error occurred while parsing"),
])
def test_failures_before_any_file(tmp_path, case, message):
    model = "unknown" if case == "unsupported_model" else "dorvel"
    acq = velloc.Acquisition(make_acquisition(tmp_path / "run7", [dorvel_event(0, 2, 2, 3)], model=model))
    out = tmp_path / "out"
    if case == "out_dir_is_a_file":
        out.write_text("")
    elif case == "unsupported_model":
        out.mkdir()
    assert export_error(lambda: velloc.export_csv(acq, [0], out, False)) == (
        "ExportError", f"Could not export: {message}")
    assert not out.is_dir() or files_in(out) == []


def test_a_path_without_a_name_is_refused(dorvel_acq, out, monkeypatch):
    monkeypatch.chdir(dorvel_acq)
    acq = velloc.Acquisition(".")
    with pytest.raises(ValueError):
        acq.name
    assert export_error(lambda: velloc.export_csv(acq, [0], out, False)) == (
        "ExportError", "Could not export: invalid path")
    assert files_in(out) == []


# A name that is not UTF-8 fails the export with or without the correction; the
# warning about the pedestals shows the path with its odd byte escaped.
def test_undecodable_pedestals_of_a_name_that_is_not_utf8(tmp_path, out):
    root = make_acquisition(tmp_path / os.fsdecode(b"run7-latin1-\xe9"), [dorvel_event(0, 2, 2, 3)])
    (root / "pedestals_calibration").write_bytes(gzip.compress(b"not a pickle"))
    acq = velloc.Acquisition(root)
    plain = export_error(lambda: velloc.export_csv(acq, [0], out, False))
    with pytest.warns(RuntimeWarning) as record:
        assert export_error(lambda: velloc.export_csv(acq, [0], out, True)) == plain
    assert plain == ("ExportError", "Could not export: invalid path")
    message = str(record[0].message)
    assert "/run7-latin1-\\xe9'" in message and "opcode" in message, message
    assert files_in(out) == []


def test_a_failed_write_is_reported(acq, out):
    os.symlink("/dev/full", group_file(out, 0))
    assert export_error(lambda: velloc.export_csv(acq, [0], out, False)) == (
        "ExportError", "Could not export: error occurred while exporting as csv")


@pytest.mark.parametrize("model, windows, samples, event", [
    # Two blocks with window 0 of channel 0: its labels 0, 0 merge into one
    # window, which cannot hold both windows' samples.
    ("dorvel", 1, 2, lambda i, fits: dorvel_event(i, 2, 1, 2, blocks=None if fits else [(0, 0), (0, 0)])),
    ("vembrelv1_evalr2", 8, 32, lambda i, fits: vembrel_event(i, 2, labels=[4, 5] if fits else [4, 4])),
])
def test_an_event_that_does_not_fit_its_table_is_left_out(tmp_path, out, model, windows, samples, event):
    events = [event(0, True), event(1, False), event(2, True)]
    acq = velloc.Acquisition(make_acquisition(tmp_path / "run7", events, model, 2, windows, samples))
    assert acq.parsed_event(1)["data"][0]  # it parses
    velloc.export_csv(acq, [1] * 999 + [0, 1, 2], out, False)
    assert group_file(out, 0).read_text() == expected_csv(acq, [0])
    assert group_file(out, 1).read_text() == expected_csv(acq, [2])


@pytest.mark.parametrize("metadata, message", [
    ("params: [1]\nregisters: {}\n", "failed to serialized"),
    (None, "invalid metadata format"),
])
def test_metadata_broken_after_opening(acq, dorvel_acq, out, metadata, message):
    if metadata is None:
        os.remove(dorvel_acq / "metadata.yml")
    else:
        (dorvel_acq / "metadata.yml").write_text(metadata)
    assert export_error(lambda: velloc.export_csv(acq, [0], out, False)) == (
        "MetadataError", f"Could not process metadata: {message}")


INDICES_CLEARED_DURING_CONVERSION = """
import pathlib, sys
import velloc

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

class Clearing:
    def __index__(self):
        indices.clear()  # frees the list's items and every Index in them,
        junk = [bytearray(64) for _ in range(10000)]  # and lets other objects take their memory
        return 0

indices = [Clearing()] + [Index(1) for _ in range(200)]
velloc.export_csv(velloc.Acquisition(sys.argv[1]), indices, sys.argv[2], False)
print(len(indices))
"""


def test_indices_are_taken_as_given_even_when_converting_changes_them(acq, dorvel_acq, out):
    # The list is emptied while its first element is converted; the export
    # still takes the indices the list held when it was called.
    assert run_isolated(INDICES_CLEARED_DURING_CONVERSION, dorvel_acq, out) == "0\n"
    assert group_file(out, 0).read_text() == expected_csv(acq, [0] + [1] * 200)


@pytest.mark.parametrize("args, error, argument", [
    (lambda acq, out: (str(acq.path), [0], out, False), TypeError, "acq"),
    (lambda acq, out: (acq, "0", out, False), TypeError, "indices"),
    (lambda acq, out: (acq, [0, 1.0], out, False), TypeError, "indices"),
    (lambda acq, out: (acq, [0, -1], out, False), OverflowError, None),
    (lambda acq, out: (acq, [0], os.fsencode(out), False), TypeError, "out_dir"),
    (lambda acq, out: (acq, [0], out, 1), TypeError, "pedestals_correction"),
])
def test_arguments_are_converted_before_anything_is_written(acq, out, args, error, argument):
    with pytest.raises(error) as info:
        velloc.export_csv(*args(acq, out))
    if argument:
        assert f"'{argument}'" in str(info.value)
    assert files_in(out) == []


def test_other_threads_run_during_an_export(acq, out):
    # The file is a pipe and the export writes more than a pipe holds, so the
    # export can only finish while this Python thread reads: it must run without
    # the interpreter lock. A deadlock would end the process with a traceback.
    fifo = group_file(out, 0)
    os.mkfifo(fifo)
    indices = [i % 3 for i in range(1000)]
    received = []

    def read():
        with open(fifo, "rb") as f:
            received.append(f.read())

    reader = threading.Thread(target=read)
    reader.start()
    faulthandler.dump_traceback_later(300, exit=True)
    try:
        velloc.export_csv(acq, indices, out, False)
        reader.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert len(received[0]) > 1 << 16  # more than a pipe holds
    assert received[0].decode() == expected_csv(acq, indices)
