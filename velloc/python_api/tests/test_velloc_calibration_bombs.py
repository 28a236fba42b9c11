"""Stored calibration items made to expand into gigabytes: through the calibration
properties each is refused with the decoder's own error, through export_csv with
the correction it leaves the files uncorrected with a warning; both in a child
process whose address space is capped, so that an item that takes the memory it
asks for fails the test instead of the machine."""
import codecs
import copyreg
import decimal
import fractions
import gzip
import json
import pickle
import collections

import numpy as np
import pytest

import velloc
from velloc_files import run_isolated

MEMORY_CAP = 768 << 20


class Call:
    """Pickles as a call of `func` with `args`, which the unpickler makes."""

    def __init__(self, func, *args, state=None, dictitems=None):
        self.func, self.args, self.state, self.dictitems = func, args, state, dictitems

    def __reduce__(self):
        return self.func, self.args, self.state, None, self.dictitems


def new_obj(cls, arg):
    """NEWOBJ, `cls.__new__(cls, arg)`, which no pickler writes for these classes."""
    return b"\x80\x02cbuiltins\n" + cls + b"\n" + arg + b"\x85\x81."


def dumps(value):
    return pickle.dumps(value, protocol=2)


def fan_out(leaf, fan=1000, levels=3):
    """Nested lists that each refer `fan` times to the level below: shared in the
    pickle, fan ** levels leaves when copied."""
    value = leaf
    for _ in range(levels):
        value = [value] * fan
    return value


def huge_range():
    return Call(range, 6 * 10 ** 8)


# The content of a stored item before compression, and a text of the refusal.
PICKLE_BOMBS = {
    "bytearray from a number": (dumps(Call(bytearray, 2 ** 31)), "bytes"),
    "bytes from a number": (dumps(Call(bytes, 2 ** 31)), "bytes"),
    "bytes.__new__ from a number": (new_obj(b"bytes", b"\x8a\x05\x00\x00\x00\x80\x00"), "bytes"),
    "list of a range": (dumps(Call(list, huge_range())), "elements"),
    "tuple of a range": (dumps(Call(tuple, huge_range())), "elements"),
    "set of a range": (dumps(Call(set, huge_range())), "elements"),
    "frozenset of a range": (dumps(Call(frozenset, huge_range())), "elements"),
    "deque of a range": (dumps(Call(collections.deque, huge_range())), "elements"),
    "counter of a range": (dumps(Call(collections.Counter, huge_range())), "elements"),
    "tuple.__new__ of a range": (new_obj(b"tuple", b"cbuiltins\nrange\nJ\x00\x46\xc3\x23\x85R"), "elements"),
    "reconstructor of a range": (dumps(Call(copyreg._reconstructor, list, list, huge_range())), "elements"),
    "copies of a shared list": (dumps([Call(list, [0] * 1000) for _ in range(5000)]), "elements"),
    "text of a fan-out": (dumps(Call(str, fan_out(0.5))), "str"),
    "text of bytes": (dumps(Call(str, bytes(40 << 20))), "bytes"),
    "bytes in a wide encoding": (dumps(Call(bytes, "\U0001F600" * 1000, "unicode_escape")), "encoding"),
    "codec chain": (dumps(Call(codecs.encode, b"x", "hex_codec")), "encoding"),
    "fraction with an exponent": (dumps(Call(fractions.Fraction, "1e1000000000")), "Fraction"),
    "integer of a decimal": (dumps(Call(int, decimal.Decimal("1e999999999"))), "int"),
    "array of a shape": (dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (2 ** 31,), b"b")), "bytes"),
    "ndarray of a shape": (dumps(Call(np.ndarray, (2 ** 31,), "b")), "bytes"),
    "masked array of a shape": (
        dumps(Call(np.ma.core._mareconstruct, np.ma.MaskedArray, np.ndarray, (2 ** 31,), b"b")), "bytes"),
    "object array state": (
        dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b",
                   state=(1, (2 ** 28,), np.dtype(object), False, []))), "bytes"),
    "item set on an array": (
        dumps(Call(np.core.numeric._frombuffer, bytes(8), np.dtype("i8"), (1,), "C",
                   dictitems=iter([(slice(None), Call(range, 2 ** 31))]))), "dict"),
    "masked array of a wide dtype": (
        dumps(Call(np.ma.MaskedArray, [0] * 10, None, np.dtype("V1000000000"))), "bytes"),
    "array by keyword arguments": (
        b"\x80\x04\x8c\x05numpy\x8c\x07ndarray\x93)}(\x8c\x05shape\x8a\x05\x00\x00\x00\x80\x00\x85"
        b"\x8c\x05dtype\x8c\x01bu\x92.", "positional"),
    "decimal of a huge integer": (dumps(Call(decimal.Decimal, 1 << (8 << 23))), "bits"),
    "fraction of huge integers": (dumps(Call(fractions.Fraction, (1 << (8 << 23)) + 1, (1 << (8 << 23)) - 1)), "bits"),
    "many values": (b"(" + b"N" * (8 << 20) + b"l.", "elements"),
    "many sets": (b"(" + b"\x8f" * (2 << 20) + b"l.", "objects"),
    "memo index": (b"Nr" + (2 ** 27).to_bytes(4, "little") + b".", "memo"),
    "bytearray of an announced length": (b"\x80\x05\x96" + (2 ** 40).to_bytes(8, "little") + b".", "truncated"),
}

CHECK_PROPERTY = """
import gzip, json, pickle, sys
import velloc
acq = velloc.Acquisition(sys.argv[1])
try:
    acq.timing_calibration
except (pickle.UnpicklingError, gzip.BadGzipFile) as e:
    print(json.dumps([type(e).__name__, str(e)]))
else:
    print(json.dumps(["returned", ""]))
"""


def refusal(acq_dir, content):
    (acq_dir / "timing_calibration").write_bytes(content)
    return json.loads(run_isolated(CHECK_PROPERTY, acq_dir, memory=MEMORY_CAP))


@pytest.mark.parametrize("name", PICKLE_BOMBS)
def test_calibration_bombs_are_refused_in_bounded_memory(dorvel_acq, name):
    content, text = PICKLE_BOMBS[name]
    error, message = refusal(dorvel_acq, gzip.compress(content))
    assert error == "UnpicklingError" and text in message, message


def test_a_gzip_bomb_is_refused_in_bounded_memory(dorvel_acq):
    error, text = refusal(dorvel_acq, gzip.compress(bytes(100 << 20)))
    assert error == "BadGzipFile" and f"exceeds {64 << 20} bytes" in text


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_a_table_of_half_the_bound_still_loads(dorvel_acq, protocol):
    # 128 channels x 512 windows x 32 samples, beside an array and bytes of 4 MiB.
    table = [[[float(w % 7)] * 32 for w in range(512)] for _ in range(128)]
    value = {"data": table, "gain": np.arange(1 << 20, dtype=np.float32), "raw": bytes(4 << 20)}
    (dorvel_acq / "timing_calibration").write_bytes(gzip.compress(pickle.dumps(value, protocol), 1))
    loaded = velloc.Acquisition(dorvel_acq).timing_calibration
    assert loaded["data"] == table and loaded["raw"] == value["raw"]
    np.testing.assert_array_equal(loaded["gain"], value["gain"])


# The same items through the decoder of the CSV export, which builds the table itself.
EXPORT_BOMBS = {
    "memo fan-out": (dumps({"data": fan_out([0.5] * 1000, levels=2)}), "more than"),
    "wider fan-out": (dumps({"data": fan_out([0.5] * 2000, levels=2)}), "more than"),
    "gzip bomb": (bytes(100 << 20), "exceeds"),
    "many values": (PICKLE_BOMBS["many values"][0], "more than"),
    "memo index": (PICKLE_BOMBS["memo index"][0], "memo"),
}

CHECK_EXPORT = """
import json, sys, warnings
import velloc
acq = velloc.Acquisition(sys.argv[1])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    velloc.export_csv(acq, [0, 1, 2], sys.argv[2], True)
print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
"""


@pytest.mark.parametrize("name", EXPORT_BOMBS)
def test_export_bombs_are_refused_in_bounded_memory(dorvel_acq, tmp_path, name):
    content, text = EXPORT_BOMBS[name]
    plain, corrected = tmp_path / "plain", tmp_path / "corrected"
    plain.mkdir()
    corrected.mkdir()
    velloc.export_csv(velloc.Acquisition(dorvel_acq), [0, 1, 2], plain, False)
    (dorvel_acq / "pedestals_calibration").write_bytes(gzip.compress(content))
    caught = json.loads(run_isolated(CHECK_EXPORT, dorvel_acq, corrected, memory=MEMORY_CAP))
    assert len(caught) == 1 and caught[0][0] == "RuntimeWarning" and text in caught[0][1], caught
    name = "run7 (chunk 0).csv"
    assert (corrected / name).read_bytes() == (plain / name).read_bytes()
