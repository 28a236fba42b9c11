import collections
import datetime
import decimal
import fractions
import gc
import gzip
import os
import pathlib
import pickle
import shutil
import uuid

import numpy as np
import pytest
import yaml

import velloc
from velloc_files import make_acquisition, metadata_text, run_isolated, stored_item


class Custom:
    pass


class PathLike:
    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


def test_module_exposes_only_its_four_names():
    public = {name for name in dir(velloc) if not name.startswith("_")}
    assert public == {"Acquisition", "list_acquisitions", "is_acquisition", "export_csv"}
    assert velloc.Acquisition.__module__ == "builtins"
    assert repr(velloc.Acquisition) == "<class 'builtins.Acquisition'>"
    assert velloc.list_acquisitions.__text_signature__ == "(root_dir)"
    assert velloc.is_acquisition.__doc__ == "Check if a folder is a valid acquisition."
    assert velloc.export_csv.__text_signature__ == "(acq, indices, out_dir, pedestals_correction)"
    with pytest.raises(TypeError):
        type("Sub", (velloc.Acquisition,), {})


def test_opening_keeps_path_and_reads_properties(dorvel_acq):
    acq = velloc.Acquisition(root=f"{dorvel_acq}/")
    assert acq.path == f"{dorvel_acq}/"
    assert acq.name == "run7"
    assert acq.is_valid
    assert acq.chunk_count == 2
    assert acq.metadata is acq.metadata
    assert acq.params is acq.metadata["params"]
    assert acq.params == {"model": "dorvel", "channels": 2, "windows": 2, "samples": 3}
    with pytest.raises(AttributeError):
        acq.path = "elsewhere"
    with pytest.raises(AttributeError):
        acq.extra = 1  # no instance dictionary


@pytest.mark.parametrize("wrap", [str, pathlib.Path])
def test_path_arguments_accept_str_and_pathlib(dorvel_acq, wrap):
    assert velloc.Acquisition(wrap(dorvel_acq)).name == "run7"
    assert velloc.is_acquisition(path=wrap(dorvel_acq))
    assert len(velloc.list_acquisitions(wrap(dorvel_acq.parent))) == 1


@pytest.mark.parametrize("call, argument", [
    (lambda p: velloc.Acquisition(os.fsencode(p)), "root"),
    (lambda p: velloc.Acquisition(PathLike(p)), "root"),
    (lambda p: velloc.is_acquisition(os.fsencode(p)), "path"),
    (lambda p: velloc.list_acquisitions(PathLike(p)), "root_dir"),
])
def test_other_path_types_are_refused_naming_the_argument(dorvel_acq, call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(dorvel_acq)


def test_path_with_nul_is_refused_not_cut(dorvel_acq):
    with pytest.raises(ValueError, match="null"):
        velloc.Acquisition(f"{dorvel_acq}\0ignored")


@pytest.mark.parametrize("setup", ["missing", "no_metadata", "regular_file"])
def test_opening_a_non_acquisition_raises_file_not_found(tmp_path, setup):
    target = tmp_path / "target"
    if setup == "no_metadata":
        target.mkdir()
    elif setup == "regular_file":
        target.write_text("x")
    with pytest.raises(FileNotFoundError) as info:
        velloc.Acquisition(target)
    assert info.value.args == ("Invalid path",)
    assert not velloc.is_acquisition(target)


@pytest.mark.parametrize("text, kind, message", [
    ("params: [unclosed\n", "yaml", None),  # the loader's own exception
    ("params:\n  model: dorvel\nregisters: {}\n", "acquisition.MetadataError",
     "Could not process metadata: failed to serialized"),
    (None, "builtins.OSError", "Could not read acquisition: failed to read metadata"),
])
def test_broken_metadata(tmp_path, text, kind, message):
    acq_dir = tmp_path / "acq"
    acq_dir.mkdir()
    if text is None:
        (acq_dir / "metadata.yml").mkdir()  # there, but unreadable
    else:
        (acq_dir / "metadata.yml").write_text(text)
    with pytest.raises(Exception) as info:
        velloc.Acquisition(acq_dir)
    if kind == "yaml":
        assert isinstance(info.value, yaml.YAMLError)
    else:
        assert f"{type(info.value).__module__}.{type(info.value).__name__}" == kind
        assert info.value.args == (message,)


def test_params_follows_the_shared_metadata_object(dorvel_acq):
    acq = velloc.Acquisition(dorvel_acq)
    acq.metadata["params"]["model"] = "something else"
    assert acq.parsed_event(0)["data"]  # parsing keeps the params read at opening
    del acq.metadata["params"]
    with pytest.raises(KeyError) as info:
        acq.params
    assert info.value.args == ("params",)


def test_properties_after_the_directory_is_removed(dorvel_acq):
    acq = velloc.Acquisition(dorvel_acq)
    metadata = acq.metadata
    shutil.rmtree(dorvel_acq)
    assert not acq.is_valid
    assert acq.chunk_count == 0
    assert acq.timing_calibration is None
    assert acq.metadata is metadata


CALIBRATIONS = {
    "readout_metadata": "readout_metadata",
    "pedestals_calibration": "pedestals_calibration",
    "adc_to_mv_calibration": "adc2mv_calibration",
    "timing_calibration": "timing_calibration",
}


@pytest.mark.parametrize("prop, file_name", CALIBRATIONS.items())
def test_calibration_items_are_read_afresh(dorvel_acq, prop, file_name):
    acq = velloc.Acquisition(dorvel_acq)
    assert getattr(acq, prop) is None
    (dorvel_acq / file_name).write_bytes(stored_item({"data": [[1.5, 2]], "name": prop}))
    assert getattr(acq, prop) == {"data": [[1.5, 2]], "name": prop}


@pytest.mark.parametrize("value", [
    [1, 2.5, "x", None, True, (1, 2), {3}, b"raw", {"k": [1]}],
    np.arange(12, dtype=np.float32).reshape(3, 4),
    {"data": np.ones((2, 2, 3)), "gain": np.float64(1.5), "n": np.int16(7)},
])
@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_calibration_loads_plain_data_and_numpy(dorvel_acq, value, protocol):
    (dorvel_acq / "pedestals_calibration").write_bytes(stored_item(value, protocol))
    loaded = velloc.Acquisition(dorvel_acq).pedestals_calibration
    if isinstance(value, dict):
        assert loaded.keys() == value.keys()
        np.testing.assert_array_equal(loaded["data"], value["data"])
        assert loaded["gain"] == value["gain"] and loaded["n"] == value["n"]
    else:
        np.testing.assert_array_equal(np.asarray(loaded, dtype=object), np.asarray(value, dtype=object))


# The forms of the grammar, by family.
VALUE_FAMILIES = {
    "tables": [
        [[[0.5, 1.5], [2.5, 3.5]], [[4.5, 5.5], [6.5, 7.5]]], ((1, 2.5), (3, -4.5)),
        {"data": [[1.5, 2]], "gain": 2}, {b"data": [[1.5, 2]]},
    ],
    "numpy": [
        np.arange(6, dtype=np.float32).reshape(2, 3), np.arange(4, dtype=np.float64),
        np.arange(-3, 3, dtype=np.int16), np.arange(5, dtype=np.uint16), np.arange(5, dtype=">f8"),
        np.arange(6, dtype=">i4").reshape(3, 2).T, np.zeros((0, 3), dtype=np.complex64), np.array(2.5),
        np.array([True, False]), {"a": np.ones((2, 2), dtype=np.float32), "b": np.arange(3, dtype=">u2")},
        np.float64(1.5), np.int16(7), np.bool_(True), np.uint64(2 ** 64 - 1), np.complex128(1 - 2j),
    ],
    "datetime": [
        datetime.datetime(2024, 5, 6, 7, 8, 9, 10, datetime.timezone(datetime.timedelta(hours=2), "X")),
        datetime.datetime(2024, 11, 3, 1, 30, fold=1), datetime.date(2024, 1, 2),
        datetime.time(1, 2, 3, 4, datetime.timezone.utc), datetime.timedelta(days=-1, seconds=2),
        datetime.timezone.utc, datetime.timezone(datetime.timedelta(minutes=-90)),
    ],
    "builtins": [
        collections.OrderedDict(b=1, a=2), complex(1, -2), {1, 2}, frozenset({3}), frozenset(),
        bytearray(b"ab\xff"), b"", b"\x00\xff", "\u00e9\U0001F600", 2 ** 100, -(2 ** 70), None, True,
        float("inf"), {(1, 2): "tuple key"},
    ],
}


def same_value(loaded, value):
    if type(loaded) is not type(value):
        return False
    if isinstance(value, np.ndarray):
        return (loaded.dtype == value.dtype and loaded.shape == value.shape and np.array_equal(loaded, value)
                and loaded.flags.writeable == value.flags.writeable)
    if isinstance(value, dict):
        return list(loaded) == list(value) and all(same_value(loaded[k], value[k]) for k in value)
    return loaded == value and repr(loaded) == repr(value)


@pytest.mark.parametrize("family", VALUE_FAMILIES)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_calibration_values_equal_those_of_pickle_loads(dorvel_acq, family, protocol):
    for value in VALUE_FAMILIES[family]:
        item = stored_item(value, protocol)
        (dorvel_acq / "readout_metadata").write_bytes(item)
        loaded = velloc.Acquisition(dorvel_acq).readout_metadata
        assert same_value(loaded, pickle.loads(gzip.decompress(item))), (loaded, value)


# Values outside the grammar: refused, whatever the interpreter's unpickler would make of them.
REFUSED_VALUES = [
    collections.defaultdict(list, {"a": [1]}), collections.deque([1, 2], maxlen=5), collections.Counter("abca"),
    collections.ChainMap({"a": 1}, {"b": 2}), decimal.Decimal("1.10"), fractions.Fraction(3, 7),
    uuid.UUID(int=5), range(1, 10, 3), slice(1, None, 2), np.zeros(2, dtype=[("a", "<i4"), ("b", "f8")]),
    np.array(["x", None], dtype=object), np.dtype("f8"), np.datetime64("2024-01-02"), np.array(["ab"]),
    np.ma.masked_array([1.0, 2.0], mask=[False, True]), np.void(b"ab"),
]


@pytest.mark.parametrize("value", REFUSED_VALUES, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_calibration_refuses_values_outside_the_grammar(dorvel_acq, value, protocol):
    (dorvel_acq / "readout_metadata").write_bytes(stored_item({"values": [value]}, protocol))
    with pytest.raises(pickle.UnpicklingError, match="forbidden|not one of the decoded forms"):
        velloc.Acquisition(dorvel_acq).readout_metadata


# What can run code, reach the system or load further pickles stays refused.
@pytest.mark.parametrize("module, name", [
    ("os", "system"), ("posix", "system"), ("subprocess", "Popen"), ("subprocess", "check_output"),
    ("builtins", "eval"), ("builtins", "exec"), ("builtins", "getattr"), ("builtins", "__import__"),
    ("builtins", "open"), ("builtins", "compile"), ("builtins", "breakpoint"), ("__builtin__", "eval"),
    ("operator", "attrgetter"), ("functools", "partial"), ("pickle", "loads"), ("_pickle", "loads"),
    ("collections", "namedtuple"), ("numpy", "load"), ("numpy.lib.npyio", "load"),
    ("numpy.testing", "runstring"),
])
def test_calibration_refuses_globals_that_can_run_code(dorvel_acq, module, name):
    (dorvel_acq / "readout_metadata").write_bytes(gzip.compress(f"c{module}\n{name}\n.".encode()))
    with pytest.raises(pickle.UnpicklingError, match="forbidden"):
        velloc.Acquisition(dorvel_acq).readout_metadata


@pytest.mark.parametrize("value", [os.system, Custom(), {"data": [Custom()]}, pathlib.Path("/")])
@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_calibration_refuses_pickles_that_would_run_code(dorvel_acq, value, protocol):
    (dorvel_acq / "timing_calibration").write_bytes(stored_item(value, protocol))
    with pytest.raises(pickle.UnpicklingError):
        velloc.Acquisition(dorvel_acq).timing_calibration


def test_calibration_refuses_a_reduce_call(dorvel_acq):
    # The classic payload: GLOBAL os.system, REDUCE with ("echo",).
    payload = b"cos\nsystem\n(S'echo pwned'\ntR."
    (dorvel_acq / "readout_metadata").write_bytes(gzip.compress(payload))
    with pytest.raises(pickle.UnpicklingError):
        velloc.Acquisition(dorvel_acq).readout_metadata


# The reader holds the cycle collector off while it builds a value; whatever the
# item, the collector is left as the caller had it.
@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("content, error", [
    (stored_item({"data": [[1.5, 2.5], [3.5]]}, 2), None),
    (gzip.compress(b"\x80\x02}]K\x01s."), pickle.UnpicklingError),  # {[]: 1}: unhashable key while built
    (gzip.compress(b"cos\nsystem\n."), pickle.UnpicklingError),
], ids=["good", "refused-while-built", "refused-by-grammar"])
def test_calibration_read_leaves_the_collector_as_it_was(dorvel_acq, enabled, content, error):
    (dorvel_acq / "readout_metadata").write_bytes(content)
    acq = velloc.Acquisition(dorvel_acq)
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        if error is None:
            assert acq.readout_metadata == {"data": [[1.5, 2.5], [3.5]]}
        else:
            with pytest.raises(error):
                acq.readout_metadata
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("content, error", [
    (b"not gzip", gzip.BadGzipFile),
    (gzip.compress(b"not a pickle"), pickle.UnpicklingError),
])
def test_undecodable_calibration_passes_the_library_exception(dorvel_acq, content, error):
    (dorvel_acq / "adc2mv_calibration").write_bytes(content)
    with pytest.raises(error):
        velloc.Acquisition(dorvel_acq).adc_to_mv_calibration


def test_unreadable_calibration_is_an_os_error(dorvel_acq):
    (dorvel_acq / "adc2mv_calibration").mkdir()
    with pytest.raises(OSError) as info:
        velloc.Acquisition(dorvel_acq).adc_to_mv_calibration
    assert info.value.args[0].startswith("Could not read acquisition: ")


def test_list_acquisitions_keeps_only_those_that_open(tmp_path):
    make_acquisition(tmp_path / "good")
    (tmp_path / "no_metadata").mkdir()
    make_acquisition(tmp_path / "broken", metadata="params: {}\nregisters: {}\n")
    (tmp_path / "file").write_text("x")
    listed = velloc.list_acquisitions(tmp_path)
    assert [a.path for a in listed] == [str(tmp_path / "good")]
    assert velloc.list_acquisitions(tmp_path / "missing") == []


def test_list_acquisitions_lets_an_interrupt_through(tmp_path, monkeypatch):
    def interrupt(loader, node):
        raise KeyboardInterrupt

    monkeypatch.setitem(yaml.SafeLoader.yaml_constructors, "!interrupt", interrupt)
    make_acquisition(tmp_path / "a", metadata=metadata_text("dorvel", 1, 1, 1) + "note: !interrupt x\n")
    with pytest.raises(KeyboardInterrupt):
        velloc.list_acquisitions(tmp_path)


SPECIAL_FILE_CHECKS = {
    "metadata.yml": """
import sys
import velloc
root, acq_dir, out = sys.argv[1:]
try:
    velloc.Acquisition(acq_dir)
except OSError as e:
    assert e.args == ("Could not read acquisition: failed to read metadata",), e.args
else:
    raise AssertionError("opened")
assert [a.name for a in velloc.list_acquisitions(root)] == ["good"]
""",
    "0.idx": """
import sys
import velloc
root, acq_dir, out = sys.argv[1:]
acq = velloc.Acquisition(acq_dir)
assert (acq.chunk_count, len(acq), list(iter(acq))) == (0, 0, [])
try:
    acq[0]
except IndexError as e:
    assert e.args == ("Index out of bounds",), e.args
velloc.export_csv(acq, [0, 1], out, False)
""",
    "pedestals_calibration": """
import filecmp, os, sys
import velloc
root, acq_dir, out = sys.argv[1:]
acq = velloc.Acquisition(acq_dir)
try:
    acq.pedestals_calibration
except OSError as e:
    assert e.args[0].startswith("Could not read acquisition: "), e.args
else:
    raise AssertionError("read")
for correct in (True, False):
    os.mkdir(f"{out}/{correct}")
    velloc.export_csv(acq, [0, 1, 2], f"{out}/{correct}", correct)
assert filecmp.cmp(f"{out}/True/run7 (chunk 0).csv", f"{out}/False/run7 (chunk 0).csv", shallow=False)
""",
}
SPECIAL_FILE_CHECKS["0.bin"] = SPECIAL_FILE_CHECKS["0.idx"]


@pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
@pytest.mark.parametrize("file_name", SPECIAL_FILE_CHECKS)
def test_only_regular_files_are_read(tmp_path, dorvel_acq, special, file_name):
    # Run apart: a read that blocks on a FIFO or never ends on a device must fail
    # the test, not hang the run.
    make_acquisition(tmp_path / "good")
    target = dorvel_acq / file_name
    if target.exists():
        target.unlink()
    if special == "fifo":
        os.mkfifo(target)
    else:
        os.symlink(special, target)
    (tmp_path / "out").mkdir()
    run_isolated(SPECIAL_FILE_CHECKS[file_name], tmp_path, dorvel_acq, tmp_path / "out")


UNINITIALISED_OBJECTS = """
import sys
import velloc

good = velloc.Acquisition(sys.argv[1])
IterEvents = type(iter(good))
bare = velloc.Acquisition.__new__(velloc.Acquisition)
bare_iterator = IterEvents.__new__(IterEvents)
uses = {
    "Acquisition": [
        lambda: bare.is_valid, lambda: bare.path, lambda: bare.name, lambda: bare.chunk_count,
        lambda: bare.metadata, lambda: bare.params, lambda: bare.readout_metadata,
        lambda: bare.timing_calibration,
        lambda: bare.raw_event(0), lambda: bare.parsed_event(0), lambda: len(bare), lambda: bare[0],
        lambda: bare[0:1], lambda: iter(bare), lambda: IterEvents(bare),
        lambda: velloc.export_csv(bare, [0], sys.argv[2], False),
    ],
    "IterEvents": [lambda: next(bare_iterator), lambda: iter(bare_iterator)],
}
for name, calls in uses.items():
    for number, call in enumerate(calls):
        try:
            call()
        except TypeError as e:
            assert e.args == (f"{name}.__init__() was not called",), (name, number, e.args)
        else:
            raise AssertionError(f"{name} use {number} was not refused")
# Initialising the bare object late makes it whole.
bare.__init__(sys.argv[1])
assert bare.name == good.name and len(bare) == len(good)
bare_iterator.__init__(bare)
assert list(bare_iterator) == list(good)
print("refused")
"""


def test_objects_whose_init_never_ran_are_refused(dorvel_acq, tmp_path):
    assert run_isolated(UNINITIALISED_OBJECTS, dorvel_acq, tmp_path) == "refused\n"


def test_a_second_init_is_refused_and_changes_nothing(dorvel_acq, tmp_path):
    other = make_acquisition(tmp_path / "other", model="skellan")
    acq = velloc.Acquisition(dorvel_acq)
    events = iter(acq)
    for obj, argument in [(acq, other), (events, velloc.Acquisition(other))]:
        with pytest.raises(TypeError) as info:
            obj.__init__(argument)
        assert info.value.args == (f"{type(obj).__name__} is already initialised",)
    assert acq.path == str(dorvel_acq) and acq.params["model"] == "dorvel"
    assert len(list(events)) == 3


def test_exception_classes_are_made_once_and_are_not_module_attributes(tmp_path):
    acq = velloc.Acquisition(make_acquisition(tmp_path / "acq", [b"x"], model="Dorvel"))
    caught = []
    for _ in range(2):
        with pytest.raises(Exception) as info:
            acq.parsed_event(0)
        caught.append(info.value)
    cls = type(caught[0])
    assert type(caught[1]) is cls
    assert (cls.__module__, cls.__name__, cls.__bases__) == ("acquisition", "ParsingError", (Exception,))
    assert caught[0].args == ("Failed to parse event: data is from an unsupported board model",)
    assert str(caught[0]) == caught[0].args[0]
    assert not hasattr(velloc, "ParsingError")
