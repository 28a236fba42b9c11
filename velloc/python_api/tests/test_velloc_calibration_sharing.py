"""Parts of a calibration item that the memo (or DUP) refers to more than once
come back as one object, as from `pickle.loads`; keys of a dict or a set are
hashed within the bound."""
import datetime
import gzip
import pickle
import struct

import numpy as np
import pytest

import velloc
from velloc_files import Call


def long1(n):
    size = (n.bit_length() + 8) // 8
    return b"\x8a" + bytes([size]) + n.to_bytes(size, "little", signed=True)


def binfloat(x):
    return b"G" + struct.pack(">d", x)


def twice(leaf):
    """[leaf, leaf], the second through the memo."""
    return b"\x80\x02](" + leaf + b"q\x00h\x00e."


ZONE = datetime.timezone(datetime.timedelta(hours=2), "X")

# Items whose parts are shared: each must come back equal to what pickle.loads
# makes of it, with the same parts being the same objects.
SHARED_ITEMS = {
    "big integer": twice(long1(2 ** 100)),
    "integer of 64 bits": twice(long1(10 ** 12)),
    "float": twice(binfloat(1.5)),
    "float by DUP": b"\x80\x02(" + binfloat(2.5) + b"2l.",
    "complex": pickle.dumps([complex(1, 2)] * 2, 2),
    "datetime": pickle.dumps([datetime.datetime(2024, 5, 6, 7, 8, tzinfo=ZONE)] * 2, 2),
    "timedelta": pickle.dumps([datetime.timedelta(days=3, seconds=4)] * 2, 4),
    "timezone of two datetimes": pickle.dumps(
        [datetime.datetime(2024, 5, 6, tzinfo=ZONE), datetime.datetime(2025, 1, 2, tzinfo=ZONE)], 2),
    "float of a set's list": b"\x80\x02c__builtin__\nset\n](" + binfloat(0.5) + b"q\x00e\x85Rh\x00\x86.",
    # Not shared: a byte string read is a new object each time, however short;
    # one made of a text is the interpreter's cached one.
    "one-byte bytes read apart": b"\x80\x03(C\x01aC\x01al.",
    "one-byte bytes encoded apart": b"\x80\x02(" + 2 * (b"c_codecs\nencode\nX\x01\x00\x00\x00aX\x06\x00\x00\x00latin1\x86R")
                                    + b"l.",
}


OFFSET = datetime.timedelta(hours=2)

# Values whose parts share objects with one another under pickle.loads, each
# pickled in the protocols listed.
SHARED_OFFSETS = {
    "timezone of a shared timedelta": ([OFFSET, datetime.timezone(OFFSET)], (2, 4)),
    "named timezone of a shared timedelta": ([OFFSET, datetime.timezone(OFFSET, "X")], (2, 4)),
    "aware datetime of a shared offset": ([OFFSET, datetime.datetime(2024, 5, 6, tzinfo=datetime.timezone(OFFSET))],
                                          (2, 4)),
    "aware time of a shared offset": ([OFFSET, datetime.time(7, 8, tzinfo=datetime.timezone(OFFSET))], (2, 4)),
    "utc of a shared zero": ([datetime.timedelta(0), datetime.timezone(datetime.timedelta(0))], (2, 4)),
}

NUMBERS = bytearray(struct.pack("<4d", 1.5, 2.5, 3.5, 4.5))
READ_ONLY_NUMBERS = bytes(NUMBERS)
# More than numpy copies when it sets an array's state: it keeps a view of larger data.
STATE_DATA = struct.pack("<200d", *range(200))


def from_buffer(buffer, shape, order="C", dtype="f8"):
    """numpy's own reduction of protocol 5, given a buffer the item may share."""
    return Call(np.core.numeric._frombuffer, buffer, np.dtype(dtype), shape, order)


def from_state(data, shape, fortran=False):
    """numpy's reduction of the older protocols, given data the item may share."""
    return Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b",
                state=(1, shape, np.dtype("f8"), fortran, data))


# Values whose arrays share memory with their buffers or one another under pickle.loads.
SHARED_BUFFERS = {
    "bytearray and its array": ([NUMBERS, from_buffer(NUMBERS, (2, 2))], (5,)),
    "two arrays of one bytearray": ([from_buffer(NUMBERS, (4,)), from_buffer(NUMBERS, (2, 2), "F")], (5,)),
    "array of read-only bytes": ([READ_ONLY_NUMBERS, from_buffer(READ_ONLY_NUMBERS, (2, 2))], (5,)),
    "array of a read-only array": ([np.frombuffer(READ_ONLY_NUMBERS)], (5,)),
    "two arrays of one state's data": ([STATE_DATA, from_state(STATE_DATA, (200,)),
                                        from_state(STATE_DATA, (20, 10), True)], (2, 4)),
    "array of small state data": ([STATE_DATA[:80], from_state(STATE_DATA[:80], (10,))], (2, 4)),
}
SHARED_PARTS = {**SHARED_OFFSETS, **SHARED_BUFFERS}


def sharing(value):
    """Which parts of a list (their time zones and offsets too) are one object,
    which of its buffers share memory, and the flags of its arrays: whether each
    owns its data, is writeable, and may be made writeable (tried last)."""
    parts = []
    for v in value:
        parts.append(v)
        zone = v if isinstance(v, datetime.tzinfo) else getattr(v, "tzinfo", None)
        if zone is not None:
            parts += [zone, zone.utcoffset(None)]
    memory = [np.frombuffer(v, np.uint8) if isinstance(v, (bytes, bytearray)) else v for v in parts]
    buffers = [m for m in memory if isinstance(m, np.ndarray)]
    flags = []
    for array in (v for v in parts if isinstance(v, np.ndarray)):
        flags.append([array.flags.owndata, array.flags.writeable])
        try:
            array.flags.writeable = True
            flags[-1].append(True)
        except ValueError:
            flags[-1].append(False)
    return ([[a is b for b in parts] for a in parts],
            [[np.shares_memory(a, b) for b in buffers] for a in buffers], flags)


def same_values(loaded, expected):
    if isinstance(expected, np.ndarray):
        return (loaded.dtype == expected.dtype and np.array_equal(loaded, expected)
                and loaded.flags.f_contiguous == expected.flags.f_contiguous)
    return loaded == expected


@pytest.mark.parametrize("name, protocol", [(name, protocol) for name, (_, protocols) in SHARED_PARTS.items()
                                            for protocol in protocols])
def test_shared_offsets_and_buffers_are_as_from_pickle_loads(dorvel_acq, name, protocol):
    content = pickle.dumps(SHARED_PARTS[name][0], protocol)
    expected, loaded = pickle.loads(content), read(dorvel_acq, content)
    assert [type(v) for v in loaded] == [type(v) for v in expected]
    assert all(map(same_values, loaded, expected))
    assert sharing(loaded) == sharing(expected)


def identities(value):
    """Which of the value's items (and their time zones) are one object."""
    parts = list(value) + [getattr(v, "tzinfo", None) for v in value]
    return [[a is b for b in parts] for a in parts]


def read(acq_dir, content):
    (acq_dir / "readout_metadata").write_bytes(gzip.compress(content))
    return velloc.Acquisition(acq_dir).readout_metadata


@pytest.mark.parametrize("name", SHARED_ITEMS)
def test_shared_parts_are_one_object_as_from_pickle_loads(dorvel_acq, name):
    content = SHARED_ITEMS[name]
    expected = pickle.loads(content)
    loaded = read(dorvel_acq, content)
    assert type(loaded) is type(expected) and loaded == expected
    assert [type(v) for v in loaded] == [type(v) for v in expected]
    if name == "float of a set's list":
        loaded, expected = [loaded[1], *loaded[0]], [expected[1], *expected[0]]
    assert identities(loaded) == identities(expected)


NAN = binfloat(float("nan"))


@pytest.mark.parametrize("content", [
    b"\x80\x04\x8f(" + NAN + b"q\x00h\x00\x90.",
    b"\x80\x02c__builtin__\nset\n](" + NAN + b"q\x00h\x00e\x85R.",
    b"\x80\x02}(" + NAN + b"q\x00K\x01h\x00K\x02u.",
], ids=["set", "set of a list", "dict"])
def test_a_shared_nan_is_one_key(dorvel_acq, content):
    loaded = read(dorvel_acq, content)
    assert len(loaded) == len(pickle.loads(content)) == 1


def keys_of_one_hash(count):
    """A dict of `count` distinct integers that all hash to 0."""
    items = b"".join(long1(k * (2 ** 61 - 1)) + b"K\x01" for k in range(1, count + 1))
    return b"\x80\x02}(" + items + b"u."


def test_keys_of_one_hash_load_up_to_sixteen(dorvel_acq):
    content = keys_of_one_hash(16)
    assert read(dorvel_acq, content) == pickle.loads(content)
    content = b"\x80\x04\x8f(" + b"".join(long1(-k) for k in range(1, 40)) + b"\x90."
    assert read(dorvel_acq, content) == pickle.loads(content)  # hash(-1) == hash(-2)
    with pytest.raises(pickle.UnpicklingError, match="more than 16 distinct keys of one hash value"):
        read(dorvel_acq, keys_of_one_hash(17))


def test_hashed_keys_are_charged_their_size_written_out(dorvel_acq):
    table = {(channel, window): [0.5] * 4 for channel in range(128) for window in range(512)}
    assert read(dorvel_acq, pickle.dumps(table, 2)) == table
    key = ((),) * 2048  # 2049 values written out, one part in the item
    fits = pickle.dumps([frozenset([key]) for _ in range(2047)], 4)  # 2047 * 2049 = 2**22 - 1
    assert read(dorvel_acq, fits) == pickle.loads(fits)
    past = pickle.dumps([frozenset([key]) for _ in range(2048)], 4)
    with pytest.raises(pickle.UnpicklingError, match="values written out without sharing"):
        read(dorvel_acq, past)


def binint(n):
    return b"J" + n.to_bytes(4, "little", signed=True)


def key_of_a_scalars_hash(make):
    """The first key make(n) whose hash an integer has too, and that hash."""
    key = next(make(n) for n in range(1, 1000) if -(2 ** 61 - 1) < hash(make(n)) < 2 ** 61 - 1)
    return key, hash(key)


# A frozenset of two elements of one hash (hash(-1) == hash(-2)), and a tuple
# that holds it.
COLLIDING = frozenset({-1, -2})
HOLDING_COLLIDING, SAME_HASH = key_of_a_scalars_hash(lambda n: (COLLIDING, n))
NESTED, NESTED_HASH = key_of_a_scalars_hash(lambda n: ((n,), 0))


def a_set(*keys):
    return b"\x80\x04\x8f(" + b"".join(keys) + b"\x90."


def a_dict(*keys):
    return b"\x80\x04}(" + b"".join(key + b"N" for key in keys) + b"u."


def pickled(value):
    """The opcodes of `value` alone, without protocol and stop."""
    return pickle.dumps(value, 2)[2:-1]


def frozenset_of(*elements):
    return b"(" + b"".join(elements) + b"\x91"


def holding_colliding():
    """HOLDING_COLLIDING, its frozenset written as protocol 4 writes it."""
    return frozenset_of(binint(-1), binint(-2)) + pickled(HOLDING_COLLIDING[1]) + b"\x86"


# Keys of one hash: scalars, tuples of them at any depth and frozensets of
# elements of distinct hashes compare in time linear in their size, so up to 16
# may share a hash; a key that holds a frozenset of colliding elements keeps its
# hash to itself in one dict or set, but for the same part again.
SHARED_HASHES_READ = {
    "tuples of scalars": a_set(binint(-1) + b"K\x00\x86", binint(-2) + b"K\x00\x86"),
    "tuples of scalars as keys": a_dict(binint(-1) + b"K\x00\x86", binint(-2) + b"K\x00\x86"),
    "tuples holding tuples": a_set(binint(-1) + b"\x85K\x00\x86", binint(-2) + b"\x85K\x00\x86"),
    "offsets beside a pair": pickle.dumps({((0, 0), -1): 1.0, ((0, 0), -2): 2.0}, 4),
    "offsets in a tuple": pickle.dumps({(5, (-1,)): "a", (5, (-2,)): "b"}, 4),
    "frozensets of one element": pickle.dumps({frozenset({-1}): 1, frozenset({-2}): 2}, 4),
    "frozensets of distinct hashes": pickle.dumps({frozenset({-1, 3}): 1, frozenset({-2, 3}): 2}, 4),
    "a table of offsets": pickle.dumps(
        {((channel, window), offset): 0.5 * offset for channel in range(8) for window in range(64)
         for offset in range(-2, 3)}, 2),
    "numpy offsets": pickle.dumps({np.int64(offset): offset for offset in range(-2, 3)}, 4),
    "equal tuples holding tuples, two parts": a_set(binint(-1) + b"\x85K\x00\x86", binint(-1) + b"\x85K\x00\x86"),
    "a scalar, then a tuple holding a tuple": a_set(pickled(NESTED_HASH), pickled(NESTED)),
    "a tuple holding a tuple, then a scalar": a_dict(pickled(NESTED), pickled(NESTED_HASH)),
    "one colliding part twice": a_set(frozenset_of(binint(-1), binint(-2)) + b"\x94", b"h\x00"),
    "one colliding part twice as a key": a_dict(frozenset_of(binint(-1), binint(-2)) + b"K\x00\x86\x94", b"h\x00"),
}
SHARED_HASHES_REFUSED = {
    # Equal, but two parts: told apart by part, not by comparing them.
    "two equal colliding frozensets": a_set(frozenset_of(binint(-1), binint(-2)), frozenset_of(binint(-2), binint(-1))),
    "tuples holding colliding frozensets": a_dict(frozenset_of(binint(-1), binint(-2)) + binint(-1) + b"\x86",
                                                  frozenset_of(binint(-1), binint(-2)) + binint(-2) + b"\x86"),
    "a scalar, then a colliding key": a_set(pickled(SAME_HASH), holding_colliding()),
    "a colliding key, then a scalar": a_dict(holding_colliding(), pickled(SAME_HASH)),
}


@pytest.mark.parametrize("name", SHARED_HASHES_READ)
def test_keys_of_one_hash_that_compare_in_linear_time_load(dorvel_acq, name):
    content = SHARED_HASHES_READ[name]
    assert read(dorvel_acq, content) == pickle.loads(content)


@pytest.mark.parametrize("name", SHARED_HASHES_REFUSED)
def test_colliding_keys_that_share_a_hash_are_refused(dorvel_acq, name):
    content = SHARED_HASHES_REFUSED[name]
    pickle.loads(content)  # the interpreter reads them all
    with pytest.raises(pickle.UnpicklingError, match="shares its hash value with another key"):
        read(dorvel_acq, content)
