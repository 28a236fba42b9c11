"""Stored calibration items made to expand into gigabytes: through the calibration
properties each is refused with the decoder's own error, through export_csv with
the correction it leaves the files uncorrected with a warning; both in a child
process whose address space is capped, so that an item that takes the memory it
asks for fails the test instead of the machine."""
import codecs
import copyreg
import datetime
import decimal
import fractions
import gzip
import itertools
import json
import pickle
import collections

import numpy as np
import pytest

import velloc
from kestrova_testsupport import DEADLINE
from velloc_files import Call, run_isolated

MEMORY_CAP = 768 << 20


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


# The content of a stored item before compression, and a text of the refusal:
# what the closed grammar does not admit, or the bound passed.
PICKLE_BOMBS = {
    "bytearray from a number": (dumps(Call(bytearray, 2 ** 31)), "call of __builtin__.bytearray"),
    "bytes from a number": (dumps(Call(bytes, 2 ** 31)), "call of __builtin__.bytes"),
    "bytes.__new__ from a number": (new_obj(b"bytes", b"\x8a\x05\x00\x00\x00\x80\x00"), "NEWOBJ"),
    "list of a range": (dumps(Call(list, huge_range())), "__builtin__.xrange is forbidden"),
    "tuple of a range": (dumps(Call(tuple, huge_range())), "__builtin__.tuple is forbidden"),
    "set of a range": (dumps(Call(set, huge_range())), "__builtin__.xrange is forbidden"),
    "frozenset of a range": (dumps(Call(frozenset, huge_range())), "__builtin__.xrange is forbidden"),
    "deque of a range": (dumps(Call(collections.deque, huge_range())), "collections.deque is forbidden"),
    "counter of a range": (dumps(Call(collections.Counter, huge_range())), "collections.Counter is forbidden"),
    "tuple.__new__ of a range": (new_obj(b"tuple", b"cbuiltins\nrange\nJ\x00\x46\xc3\x23\x85R"), "builtins.tuple is forbidden"),
    "reconstructor of a range": (dumps(Call(copyreg._reconstructor, list, list, huge_range())), "__builtin__.xrange is forbidden"),
    "copies of a shared list": (dumps([Call(list, [0] * 1000) for _ in range(5000)]), "call of __builtin__.list"),
    "text of a fan-out": (dumps(Call(str, fan_out(0.5))), "__builtin__.unicode is forbidden"),
    "text of bytes": (dumps(Call(str, bytes(40 << 20))), "__builtin__.unicode is forbidden"),
    "bytes in a wide encoding": (dumps(Call(bytes, "\U0001F600" * 1000, "unicode_escape")), "call of __builtin__.bytes"),
    "codec chain": (dumps(Call(codecs.encode, b"x", "hex_codec")), "latin-1"),
    "fraction with an exponent": (dumps(Call(fractions.Fraction, "1e1000000000")), "fractions.Fraction is forbidden"),
    "integer of a decimal": (dumps(Call(int, decimal.Decimal("1e999999999"))), "__builtin__.long is forbidden"),
    "array of a shape": (dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (2 ** 31,), b"b")), "(0,) and b'b'"),
    "array without its state": (dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b")), "numpy array without its state"),
    "ndarray of a shape": (dumps(Call(np.ndarray, (2 ** 31,), "b")), "call of numpy.ndarray"),
    "masked array of a shape": (
        dumps(Call(np.ma.core._mareconstruct, np.ma.MaskedArray, np.ndarray, (2 ** 31,), b"b")), "numpy.ma.core._mareconstruct is forbidden"),
    "object array state": (
        dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b",
                   state=(1, (2 ** 28,), np.dtype(object), False, []))), "O8"),
    "item set on an array": (
        dumps(Call(np.core.numeric._frombuffer, bytes(8), np.dtype("i8"), (1,), "C",
                   dictitems=iter([(slice(None), Call(range, 2 ** 31))]))), "__builtin__.slice is forbidden"),
    "masked array of a wide dtype": (
        dumps(Call(np.ma.MaskedArray, [0] * 10, None, np.dtype("V1000000000"))), "numpy.ma.core.MaskedArray is forbidden"),
    "array by keyword arguments": (
        b"\x80\x04\x8c\x05numpy\x8c\x07ndarray\x93)}(\x8c\x05shape\x8a\x05\x00\x00\x00\x80\x00\x85"
        b"\x8c\x05dtype\x8c\x01bu\x92.", "NEWOBJ_EX"),
    "decimal of a huge integer": (dumps(Call(decimal.Decimal, 1 << (8 << 23))), "decimal.Decimal is forbidden"),
    "fraction of huge integers": (dumps(Call(fractions.Fraction, (1 << (8 << 23)) + 1, (1 << (8 << 23)) - 1)), "fractions.Fraction is forbidden"),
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


def shared_string_calls(make, value):
    """A call of `make` on `value` four times in one item, the value written once
    and reached again through the memo. `make` is a callable or a function that
    gives the call."""
    call = make if not isinstance(make, type) else lambda v: Call(make, v)
    return dumps([call(value) for _ in range(4)])


def chain_map_tower(levels):
    value = {}
    for _ in range(levels):
        value = Call(collections.ChainMap, value, value)
    return pickle.dumps(value, protocol=4)


def nested_tuple(depth):
    return b"\x80\x02)" + b"\x85" * depth


def dtype_with_far_field():
    dtype = Call(np.dtype, "V8", False, True,
                 state=(3, "|", None, ("a",), {"a": (np.dtype("f8"), 2 ** 40)}, 8, 1, 16))
    return dumps(Call(np.core.numeric._frombuffer, bytes(8), dtype, (1,), "C"))


def memo_references(leaf, count):
    """A list of `count` references to one memoised `leaf` (its opcodes), in
    protocol 2; no pickler memoises a number, but an item may."""
    return b"\x80\x02](" + leaf + b"q\x00" + b"h\x00" * (count - 1) + b"e."


def long4(n):
    return b"\x8b" + len(n).to_bytes(4, "little") + n


def shared_tuple_tower(fan=100, levels=5):
    """A dict whose key is a tuple of `fan` references to a tuple of `fan`
    references ... `levels` deep: fan ** levels values to hash."""
    key = ()
    for _ in range(levels):
        key = (key,) * fan
    # Written by hand: a dict made here would hash the key.
    return b"\x80\x02}" + dumps(key)[2:-1] + b"K\x00s."


def keys_of_hash_zero(keys=1000, again=2_000_000):
    """A dict of `keys` distinct integers k * (2**61 - 1), all of hash 0, then
    the last one, which each lookup reaches after all the others, set again
    `again` times through the memo."""
    out = b"\x80\x02}("
    for k in range(1, keys + 1):
        n = k * (2 ** 61 - 1)
        out += b"\x8a" + bytes([9]) + n.to_bytes(9, "little") + (b"q\x00" if k == keys else b"") + b"N"
    return out + b"u(" + b"h\x00N" * again + b"u."


BIG = 32 << 20
# Items that expand, spin or crash an unpickler that calls what they name.
FAULT_ITEMS = {
    "list of a shared bytes": lambda: shared_string_calls(list, bytes(BIG)),
    "tuple of a shared text": lambda: shared_string_calls(tuple, "x" * BIG),
    "deque of a shared bytes": lambda: shared_string_calls(collections.deque, bytes(BIG)),
    "reconstructor of a shared text": lambda: shared_string_calls(
        lambda s: Call(copyreg._reconstructor, list, list, s), "x" * BIG),
    "bytearray of a numpy integer": lambda: dumps(Call(bytearray, np.int64(2 ** 30))),
    "void scalar without data": lambda: dumps(Call(np.core.multiarray.scalar, np.dtype("V1073741824"))),
    "chain map tower of 22": lambda: chain_map_tower(22),
    "chain map tower of 40": lambda: chain_map_tower(40),
    "deep tuple as a dict key": lambda: b"\x80\x02}" + nested_tuple(500000) + b"Ns.",
    "deep tuple in a frozenset": lambda: b"\x80\x04(" + nested_tuple(500000) + b"\x91.",
    "deep tuple in a list": lambda: b"\x80\x02]" + nested_tuple(500000) + b"a.",
    "dtype with a field far outside": dtype_with_far_field,
    # One part built once however often the memo refers to it.
    "integer of 1 MiB 2,000 times": lambda: memo_references(long4(b"\x01" * (1 << 20)), 2000),
    "integer of 256 KiB 2,000 times": lambda: memo_references(long4(b"\x01" * (1 << 18)), 2000),
    "300-digit text integer 4,000,000 times": lambda: memo_references(b"L" + b"7" * 300 + b"L\n", 4_000_000),
    "aware datetime 4,100,000 times": lambda: dumps([datetime.datetime(
        2024, 5, 6, 7, 8, 9, 10, datetime.timezone(datetime.timedelta(hours=2)))] * 4_100_000),
    # What hashing would spin on, refused before it does.
    "tower of shared tuples as a dict key": shared_tuple_tower,
    "keys of one hash set again and again": keys_of_hash_zero,
}

# The reason a hashing item is refused for: the work it would take, not a limit of time.
FAULT_REASONS = {
    "tower of shared tuples as a dict key": "values written out without sharing",
    "keys of one hash set again and again": "distinct keys of one hash value",
}

# Prints the outcome of reading the item and the growth of the peak RSS in KiB:
# the interpreter's own peak (VmHWM), since ru_maxrss keeps that of the test
# process it was forked from.
READ_MEASURED = """
import gzip, json, pickle, sys
import numpy
import velloc

def peak_rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

acq = velloc.Acquisition(sys.argv[1])
before = peak_rss()

# Touches each distinct object of the value once, as its reader would, without
# writing out what is shared, which the value itself does not hold (repr would).
def walk(value):
    seen, todo = set(), [value]
    while todo:
        v = todo.pop()
        if id(v) in seen:
            continue
        seen.add(id(v))
        if isinstance(v, dict):
            todo.extend(v.keys())
            todo.extend(v.values())
        elif isinstance(v, (list, tuple, set, frozenset)):
            todo.extend(v)
        elif isinstance(v, numpy.ndarray):
            v.sum()

try:
    value = acq.timing_calibration
    walk(value)
    outcome = ["returned", ""]
except MemoryError as e:
    outcome = ["MemoryError", str(e)]
except Exception as e:
    outcome = [type(e).__name__, str(e)]
grown = peak_rss() - before
print(json.dumps(outcome + [grown]))
"""


@pytest.mark.parametrize("name", FAULT_ITEMS)
def test_fault_items_are_refused_or_read_in_bounded_time_and_memory(dorvel_acq, name):
    (dorvel_acq / "timing_calibration").write_bytes(gzip.compress(FAULT_ITEMS[name]()))
    error, message, grown_kib = json.loads(
        run_isolated(READ_MEASURED, dorvel_acq, memory=MEMORY_CAP, timeout=DEADLINE))
    assert error in ("returned", "UnpicklingError"), (error, message)
    assert FAULT_REASONS.get(name, "") in message, message
    assert grown_kib < 256 << 10, f"peak RSS grew by {grown_kib >> 10} MiB"


# Sixteen values of one hash: the tuples of four -1s and -2s (hash(-1) == hash(-2)),
# and, smaller written out, the integers k * (2**61 - 1), all of hash 0.
TUPLES_OF_ONE_HASH = list(itertools.product((-1, -2), repeat=4))
INTEGERS_OF_ONE_HASH = [k * (2 ** 61 - 1) for k in range(1, 17)]


def cascade(pair_levels, copies, keys=TUPLES_OF_ONE_HASH):
    """Frozensets nested `pair_levels` above a bottom frozenset of the 16 `keys`;
    each level a frozenset of 16 (level below, marker) pairs, the markers the keys
    again, so that every set holds 16 keys of one hash when the keys share one.
    The chain is built `copies` times as equal but distinct objects, all in the top
    set: comparing two copies looks each element up among its 15 unequal
    siblings, level after level, about 136 times the work per level."""
    chains = []
    for _ in range(copies):
        level = frozenset(keys)
        for _ in range(pair_levels):
            level = frozenset((level, marker) for marker in keys)
        chains.append(level)
    if copies == 1:
        return pickle.dumps(set(chains), 4)
    # Pickled as a list, since a set made here would compare the copies, then
    # made a set: EMPTY_LIST ... APPENDS becomes EMPTY_SET ... ADDITEMS.
    raw = pickle.dumps(chains, 4)
    head = raw.index(b"]\x94(")
    assert raw.endswith(b"e.")
    return raw[:head] + b"\x8f" + raw[head + 1:-2] + b"\x90."


def keys_of_equal_long_texts(length=1 << 20, again=100_000):
    """A set of 16 tuples (text, k * (2**61 - 1)) of one hash, each text a part of
    its own of `length` equal characters, then the last tuple added `again`
    times through the memo: each addition compares the texts of all 16."""
    text = b"X" + length.to_bytes(4, "little") + b"a" * length
    out = b"\x80\x02c__builtin__\nset\n]("
    for k in range(1, 17):
        n = k * (2 ** 61 - 1)
        out += text + b"\x8a\x09" + n.to_bytes(9, "little") + b"\x86" + (b"q\x00" if k == 16 else b"")
    return out + b"h\x00" * again + b"e\x85R."


P61 = 2 ** 61 - 1
# Sixteen distinct keys of hash 5, numpy scalars of three types and integers.
KEYS_OF_HASH_5 = ([np.int64(5 + k * P61) for k in range(4)] + [np.uint64(5 + k * P61) for k in range(4, 8)]
                  + [np.float64(5.0 * 2.0 ** (61 * j)) for j in range(2, 6)] + [5 + k * P61 for k in range(8, 12)])


def numpy_keys_set_again(form):
    """A set, dict or OrderedDict of the sixteen keys of hash 5, then a numpy key
    of them inserted again and again through the memo, as often as the bound of
    elements lets: each insertion compares it with the others through numpy."""
    keys = [pickle.dumps(key, 2)[2:-1] for key in KEYS_OF_HASH_5]
    keys[5] += b"q\xc8"  # memo 200, beyond those of the keys' own opcodes
    if form == "set":
        return b"\x80\x04\x8f(" + b"".join(keys) + b"h\xc8" * 4_000_000 + b"\x90."
    opening = b"\x80\x04}(" if form == "dict" else b"\x80\x02ccollections\nOrderedDict\n)R("
    return opening + b"".join(key + b"N" for key in keys) + b"h\xc8N" * 2_000_000 + b"u."


# Keys whose comparisons would go into containers again and again, or through long
# texts: each is refused (or read) with little work, whatever pickle.loads spends.
DEEP_COMPARISONS = {
    "three-level cascade": (lambda: cascade(3, 2), "shares its hash value"),
    "two-level cascade of 184 copies": (lambda: cascade(2, 184, INTEGERS_OF_ONE_HASH), "shares its hash value"),
    "equal long texts in keys of one hash": (keys_of_equal_long_texts, "values written out without sharing"),
    **{f"numpy keys of one hash in a {form}": (lambda form=form: numpy_keys_set_again(form),
                                               "values written out without sharing")
       for form in ("set", "dict", "OrderedDict")},
}

# Reads the item with the CPU time it may still take capped at argv[2] seconds
# (it starts counting after the imports): an item that spins kills the child
# with SIGXCPU (exit status -24) rather than holding the run.
READ_WITH_CPU_LIMIT = """
import json, pickle, resource, sys
import velloc
acq = velloc.Acquisition(sys.argv[1])
used = resource.getrusage(resource.RUSAGE_SELF)
limit = int(used.ru_utime + used.ru_stime) + 1 + int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_CPU, (limit, limit + 1))
try:
    acq.timing_calibration
    outcome = ["returned", ""]
except pickle.UnpicklingError as e:
    outcome = ["UnpicklingError", str(e)]
print(json.dumps(outcome))
"""
CPU_ALLOWANCE_S = 2


@pytest.mark.parametrize("name", DEEP_COMPARISONS)
def test_keys_that_compare_deeply_are_refused_before_they_spin(dorvel_acq, name):
    make, reason = DEEP_COMPARISONS[name]
    (dorvel_acq / "timing_calibration").write_bytes(gzip.compress(make()))
    error, message = json.loads(run_isolated(READ_WITH_CPU_LIMIT, dorvel_acq, CPU_ALLOWANCE_S,
                                             memory=MEMORY_CAP, timeout=DEADLINE))
    assert error == "UnpicklingError" and reason in message, (error, message)


def test_a_cascade_without_colliding_keys_reads_as_from_pickle_loads(dorvel_acq):
    keys = [(n, 2 * n, 3 * n, 5 * n) for n in range(1, 17)]
    raw = cascade(3, 1, keys)
    (dorvel_acq / "timing_calibration").write_bytes(gzip.compress(raw))
    assert velloc.Acquisition(dorvel_acq).timing_calibration == pickle.loads(raw)


def many_references(container, count):
    """`count` references to one memoised small integer in a list, a set, or a
    dict as its keys (each with None); "list of dict" holds the dict's opcodes as
    a list."""
    if container in ("dict", "list of dict"):
        body = b"K\x07\x94N" + b"h\x00N" * (count - 1)
    else:
        body = b"K\x07\x94" + b"h\x00" * (count - 1)
    opens, closes = {"list": (b"](", b"e"), "list of dict": (b"](", b"e"), "set": (b"\x8f(", b"\x90"),
                     "dict": (b"}(", b"u")}[container]
    return b"\x80\x04" + opens + body + closes + b"."


@pytest.mark.parametrize("container, count", [("set", 4_194_300), ("dict", 2_097_150)])
def test_many_references_to_one_key_take_no_more_memory_than_in_a_list(dorvel_acq, container, count):
    grown = {}
    for form in (container, "list" if container == "set" else "list of dict"):
        (dorvel_acq / "timing_calibration").write_bytes(gzip.compress(many_references(form, count)))
        error, message, grown[form] = json.loads(
            run_isolated(READ_MEASURED, dorvel_acq, memory=MEMORY_CAP, timeout=DEADLINE))
        assert error == "returned", (form, message)
    listed = grown["list" if container == "set" else "list of dict"]
    assert grown[container] <= listed + (32 << 10), f"{grown[container] >> 10} MiB against {listed >> 10} MiB"


# Reads the item again and again, each time with less address space than the
# read took unlimited, a step more than the time before, so that the reads fail
# with MemoryError at one point after another of building the value (in the
# builder's own tables too); prints each outcome, and the live objects and the
# RSS (with the C heap's free pages given back) before the reads and after each.
READ_UNDER_LIMITS = """
import ctypes, gc, json, resource, sys
import velloc

def status(key):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(key + ":")) << 10

def measure():
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    objects.append(len(gc.get_objects()))
    rss.append(status("VmRSS"))

acq = velloc.Acquisition(sys.argv[1])
steps = int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
acq.timing_calibration  # what the first read imports and keeps for later ones
base = status("VmSize")
acq.timing_calibration
needed = status("VmPeak") - base
outcomes, objects, rss = [], [], []
measure()
for n in range(steps):
    resource.setrlimit(resource.RLIMIT_AS, (base + needed * n // steps, hard))
    try:
        acq.timing_calibration
        outcomes.append("returned")
    except MemoryError:
        outcomes.append("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    measure()
print(json.dumps([outcomes, objects, rss]))
"""

FLOATS = [float(i) for i in range(1 << 20)]
# A million floats beside a set that the reader counts the keys of as it builds it.
ITEMS_BUILT_PAST_MEMORY = {
    "a set of equal keys": lambda: b"\x8f(K\x07q\x00" + b"h\x00" * (1 << 21) + b"\x90",
    "a set of distinct keys": lambda: dumps(set(range(1 << 20)))[2:-1],
}


@pytest.mark.parametrize("name", ITEMS_BUILT_PAST_MEMORY)
def test_reads_that_run_out_of_memory_leave_nothing_behind(dorvel_acq, name):
    # Protocol 2, whose old module names the set of protocol 2 is written with.
    content = b"\x80\x02(" + dumps(FLOATS)[2:-1] + ITEMS_BUILT_PAST_MEMORY[name]() + b"l."
    (dorvel_acq / "timing_calibration").write_bytes(gzip.compress(content, 1))
    outcomes, objects, rss = json.loads(
        run_isolated(READ_UNDER_LIMITS, dorvel_acq, 12, memory=MEMORY_CAP, timeout=4 * DEADLINE))
    assert outcomes.count("MemoryError") >= len(outcomes) // 2, outcomes
    assert max(objects) <= objects[0], objects
    assert max(rss) - rss[0] < 16 << 20, [r >> 20 for r in rss]


# Reads each large item (its stored bytes written before the address space is
# lowered) in a thread of its own, started with the address space a few MiB above
# the process's size, through its property or as the pedestals of an export: the
# read's first failure in that thread comes when the heap is spent. Prints each
# outcome and, last, a marker that the process went on.
READ_IN_FRESH_THREADS = """
import ctypes, gc, gzip, json, pathlib, pickle, resource, sys, threading, warnings
import numpy as np
import velloc

def size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10

acq = velloc.Acquisition(sys.argv[1])
calibration = lambda: acq.timing_calibration
export = lambda: velloc.export_csv(acq, [0, 1, 2], sys.argv[3], True)
items = {
    "dict of lists": ("timing_calibration", {(i, 1): [0.5, 1.5, 2.5, 3.5] for i in range(200_000)}, calibration),
    "set of ints": ("timing_calibration", set(range(300_000)), calibration),
    "array": ("timing_calibration", np.arange(500_000, dtype=np.float64), calibration),
    "texts": ("timing_calibration", [f"text {i}" for i in range(100_000)], calibration),
    "pedestals of an export": ("pedestals_calibration", {"data": [[[0.5] * 64] * 4] * 20_000}, export),
}
warnings.simplefilter("ignore", RuntimeWarning)  # pedestals left out: the export is uncorrected
stack = 1 << 20
threading.stack_size(stack)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = []
for name, (stored, value, read) in items.items():
    (pathlib.Path(sys.argv[1]) / stored).write_bytes(gzip.compress(pickle.dumps(value), 1))
    for margin in json.loads(sys.argv[2]):
        done = []
        def run():
            try:
                done.append(["returned", read()])
            except Exception as e:
                done.append([type(e).__name__, None])
        thread = threading.Thread(target=run)
        gc.collect()
        ctypes.CDLL(None).malloc_trim(0)
        resource.setrlimit(resource.RLIMIT_AS, (size() + stack + (margin << 10), hard))
        try:
            thread.start()
            thread.join()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        outcome, got = done.pop()
        expected = value if read is calibration else None
        same = np.array_equal(got, expected) if name == "array" else got == expected
        if outcome == "returned" and not same:
            outcome = "another value"
        outcomes.append([name, margin, outcome])
        del got
print(json.dumps(outcomes))
print("went on")
"""
FRESH_THREAD_MARGINS_KIB = [256, 512, 1024, 2048, 4096, 8192, 12288, 16384, 24576, 32768]


def test_reads_out_of_memory_in_a_fresh_thread_raise_memory_error(dorvel_acq, tmp_path):
    (tmp_path / "csv").mkdir()
    printed = run_isolated(READ_IN_FRESH_THREADS, dorvel_acq, json.dumps(FRESH_THREAD_MARGINS_KIB),
                           tmp_path / "csv", memory=MEMORY_CAP, timeout=4 * DEADLINE)
    outcomes, marker = printed.splitlines()
    assert marker == "went on"
    odd = [row for row in json.loads(outcomes) if row[2] not in ("MemoryError", "returned")]
    assert not odd, odd
    assert any(row[2] == "MemoryError" for row in json.loads(outcomes))
