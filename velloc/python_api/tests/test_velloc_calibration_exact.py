"""Calibration items read through the properties give what `pickle.loads` gives
for the same bytes, or `pickle.UnpicklingError`: never another value. Each row
is a pickle, many of them written by hand in forms that no pickler writes but
that the interpreter's unpickler still reads its own way."""
import datetime
import gzip
import math
import pickle
import sys

import numpy as np
import pytest

import velloc

# ---- the comparison ----


def same(loaded, expected):
    """Equal type, value and, for numpy arrays, dtype, shape, contents and the flags."""
    if type(loaded) is not type(expected):
        return False
    if isinstance(expected, np.ndarray):
        return (loaded.dtype == expected.dtype and loaded.shape == expected.shape
                and np.array_equal(loaded, expected, equal_nan=expected.dtype.kind in "fc")
                and loaded.flags.writeable == expected.flags.writeable
                and loaded.flags.owndata == expected.flags.owndata
                and loaded.flags.f_contiguous == expected.flags.f_contiguous)
    if isinstance(expected, (list, tuple)):
        return len(loaded) == len(expected) and all(map(same, loaded, expected))
    if isinstance(expected, dict):
        return list(loaded) == list(expected) and all(same(loaded[k], expected[k]) for k in expected)
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(loaded)
    return loaded == expected and repr(loaded) == repr(expected)


def read(acq_dir, raw):
    (acq_dir / "readout_metadata").write_bytes(gzip.compress(raw))
    return velloc.Acquisition(acq_dir).readout_metadata


def stdlib(raw):
    try:
        return pickle.loads(raw), None
    except Exception as e:  # noqa: BLE001 -- any failure of the interpreter's unpickler
        return None, e


# ---- the rows ----


def global_(module, name):
    return b"c" + module + b"\n" + name + b"\n"


def timedelta_text(days, seconds, microseconds):
    return global_(b"datetime", b"timedelta") + b"(I%d\nI%d\nI%d\ntR." % (days, seconds, microseconds)


def readonly(array):
    array.flags.writeable = False
    return array


BIG_TEXT = b"123456789" * 30


def dtype(name, order, copy=b"I1\n"):
    return global_(b"numpy", b"dtype") + b"(V" + name + b"\nI0\n" + copy + b"tR(I3\nV" + order + b"\nNNNI-1\nI-1\nI0\ntb"


INT8 = dtype(b"i1", b"|")
F8 = dtype(b"f8", b"<")


def from_buffer(data, dtype_):
    return global_(b"numpy.core.numeric", b"_frombuffer") + b"(" + data + dtype_ + b"(I2\ntVC\ntR."


def array_state(version, fortran, new=b"(I0\ntC\x01b"):
    """An array of one float set by a state of `version` (none: b"") and `fortran`
    flag, made first by _reconstruct of numpy.ndarray and `new` (a shape and a type code)."""
    return (global_(b"numpy.core.multiarray", b"_reconstruct") + b"(cnumpy\nndarray\n" + new + b"tR(" + version
            + b"(I1\nt" + F8 + fortran + b"C\x08" + bytes(8) + b"tb.")


# A dtype given a state after an array took it: numpy would read the array anew.
DTYPE_STATE_AFTER_USE = (b"(" + F8 + b"p0\n0" + global_(b"numpy.core.numeric", b"_frombuffer") + b"(C\x08"
                         + bytes(7) + b"\x40g0\n(I1\ntVC\ntRg0\n(I3\nV>\nNNNI-1\nI-1\nI0\ntb0l.")

# Values that the property must give exactly as `pickle.loads` does.
EQUAL = {
    # INT reads its text as C's strtol with base 0, then Python's int(text, 0);
    # a two-character text of 0 or 1 is a bool.
    "int-octal": b"I010\n.",
    "int-octal-zeros": b"I0010\n.",
    "int-octal-negative": b"I-010\n.",
    "int-octal-one": b"I001\n.",
    "int-octal-int64-max": b"I0" + b"7" * 21 + b"\n.",
    "int-zeros": b"I000\n.",
    "int-plus-one-is-true": b"I+1\n.",
    "int-plus-zero-is-false": b"I+0\n.",
    "int-minus-zero-is-false": b"I-0\n.",
    "int-00-is-false": b"I00\n.",
    "int-01-is-true": b"I01\n.",
    "int-0": b"I0\n.",
    "int-1": b"I1\n.",
    "int-minus-one": b"I-1\n.",
    "int-plus": b"I+42\n.",
    "int-int64-min": b"I-9223372036854775808\n.",
    "int-past-int64": b"I9223372036854775808\n.",
    "int-past-int64-negative": b"I-9223372036854775809\n.",
    "int-300-digits": b"I" + BIG_TEXT + b"\n.",
    "int-4300-digits": b"I" + b"9" * 4300 + b"\n.",
    # LONG reads Python's int(text, 0) after one trailing L.
    "long": b"L123L\n.",
    "long-without-l": b"L123\n.",
    "long-negative": b"L-5L\n.",
    "long-plus": b"L+5L\n.",
    "long-zeros": b"L000L\n.",
    "long-minus-zeros": b"L-00L\n.",
    "long-int64-min": b"L-9223372036854775808L\n.",
    "long-300-digits": b"L-" + BIG_TEXT + b"L\n.",
    "long-4300-digits": b"L-" + b"9" * 4300 + b"L\n.",
    "long-2**1100-p0": pickle.dumps(2 ** 1100, 0),
    "long--10**400-p1": pickle.dumps(-10 ** 400, 1),
    "long-in-list-p0": pickle.dumps([2 ** 64, -2 ** 200, 3], 0),
    # timedelta(days, seconds, microseconds) normalises whatever it is given.
    "timedelta-int32-fields": timedelta_text(0, 2 ** 31 - 1, 2 ** 31 - 1),
    "timedelta-negative-fields": timedelta_text(-1, -1, -1),
    "timedelta-largest": timedelta_text(999999999, 86399, 999999),
    "timedelta-smallest": timedelta_text(-999999999, 0, 0),
    "timedelta-days-in-seconds": timedelta_text(-999999999, -86400 * 5, 86400 * 10 ** 6 * 6),
    "timedelta-int64-microseconds": timedelta_text(0, 0, 2 ** 63 - 1),
    "timedelta-int64-seconds": timedelta_text(-10 ** 8, 2 ** 36, -2 ** 63),
    "timezone-of-unnormalised-delta": global_(b"datetime", b"timezone") + b"(" + timedelta_text(-1, 3600, 0)[:-1]
                                      + b"tR.",
    # An array made from bytes is read-only, one made from a bytearray or by a state is writeable.
    "array-readonly-p5": pickle.dumps(readonly(np.arange(6.0).reshape(2, 3)), 5),
    "array-readonly-fortran-p5": pickle.dumps(readonly(np.asfortranarray(np.arange(6.0).reshape(2, 3))), 5),
    "array-readonly-0d-p5": pickle.dumps(readonly(np.array(2.5)), 5),
    "array-readonly-empty-p5": pickle.dumps(readonly(np.zeros((0, 3), dtype=np.int16)), 5),
    "array-readonly-big-endian-p5": pickle.dumps(readonly(np.arange(3, dtype=">u4")), 5),
    "array-readonly-in-dict-p5": pickle.dumps({"a": readonly(np.ones(2)), "b": np.ones(2)}, 5),
    "array-writeable-p5": pickle.dumps(np.arange(4, dtype=np.float32), 5),
    "array-readonly-p2": pickle.dumps(readonly(np.arange(4.0)), 2),
    "array-readonly-p4": pickle.dumps(readonly(np.arange(4.0)), 4),
    "array-readonly-strided-p5": pickle.dumps(readonly(np.arange(8.0)[::2]), 5),
    "scalar-p5": pickle.dumps(np.float32(1.5), 5),
    # Byte strings of the old opcodes are ASCII text to the interpreter.
    "string-ascii": b"S'abc'\n.",
    "binstring-ascii": b"U\x03abc.",
    "scalar-of-string": global_(b"numpy.core.multiarray", b"scalar") + b"(" + INT8 + b"S'a'\ntR.",
    "array-state-of-string": global_(b"numpy.core.multiarray", b"_reconstruct") + b"(cnumpy\nndarray\n(I0\ntS'b'\n"
                             b"tR(I1\n(I2\nt" + INT8 + b"I00\nS'ab'\ntb.",
    # numpy keeps a byte order given to a dtype of one-byte items by its state.
    "array-of-int8-big-endian": from_buffer(b"C\x02ab", dtype(b"i1", b">")),
    "array-of-int8-little-endian": from_buffer(b"C\x02ab", dtype(b"i1", b"<")),
    "array-state-version-0": array_state(b"I0\n", b"I00\n"),
    "array-state-without-version": array_state(b"", b"I01\n"),
    "date-of-string": global_(b"datetime", b"date") + b"(S'\\x07\\x10\\x01\\x02'\ntR.",
    # Texts are UTF-8 as the interpreter's unpickler reads them: encoded surrogates pass.
    "binunicode-surrogates": b"X\x06\x00\x00\x00\xed\xa0\x80\xed\xb0\x80.",
    "encoded-text": global_(b"_codecs", b"encode") + b"(X\x02\x00\x00\x00\xc3\x81X\x06\x00\x00\x00latin1tR.",
}

# Texts that the interpreter's unpickler refuses, or reads in ways no pickler
# writes: the property refuses them all.
REFUSED = {
    "int-octal-eight": b"I08\n.",
    "int-octal-past-int64": b"I01" + b"0" * 21 + b"\n.",
    "int-leading-zero-past-int64": b"I0" + b"9" * 30 + b"\n.",
    "int-l-suffix": b"I1L\n.",
    "int-empty": b"I\n.",
    "int-sign-only": b"I-\n.",
    "int-two-signs": b"I--1\n.",
    "int-exponent": b"I1e3\n.",
    "int-underscore-after-zero": b"I0_1\n.",
    "int-non-ascii-digit": "I\u0661\n.".encode(),
    "int-past-digit-limit": b"I" + b"9" * 4301 + b"\n.",
    "long-leading-zero": b"L01L\n.",
    "long-leading-zero-long": b"L0" + BIG_TEXT + b"L\n.",
    "long-empty": b"LL\n.",
    "long-double-l": b"L1LL\n.",
    "long-past-digit-limit": b"L" + b"9" * 4301 + b"L\n.",
    "long-past-digit-limit-negative": b"L-" + b"9" * 4301 + b"\n.",
    "timedelta-past-largest": timedelta_text(999999999, 86400, 0),
    "timedelta-past-smallest": timedelta_text(-999999999, -1, 0),
    "timedelta-int64-days": timedelta_text(2 ** 63 - 1, 0, 0),
    "timedelta-int64-min-everywhere": timedelta_text(-2 ** 63, -2 ** 63, -2 ** 63),
    "timezone-past-a-day": global_(b"datetime", b"timezone") + b"(" + timedelta_text(1, 0, 0)[:-1] + b"tR.",
    "string-non-ascii": b"S'\\xff'\n.",
    "binstring-non-ascii": b"U\x01\xff.",
    "binstring-non-ascii-p2": b"\x80\x02T\x01\x00\x00\x00\xff.",
    "bytearray-of-string": global_(b"__builtin__", b"bytearray") + b"(S'ab'\ntR.",
    "array-state-version-2": array_state(b"I2\n", b"I00\n"),
    "array-state-version-a-global": array_state(global_(b"numpy", b"ndarray"), b"I00\n"),
    "array-of-another-type-code": array_state(b"I1\n", b"I00\n", b"(I0\ntC\x01\x18"),
    "array-state-fortran-past-int": array_state(b"I1\n", b"I1099511627776\n"),
    "dtype-state-after-use": DTYPE_STATE_AFTER_USE,
    # numpy's own dtype of float64, which a state would change for the whole process.
    "dtype-state-without-copy": global_(b"numpy.core.multiarray", b"scalar") + b"(" + dtype(b"f8", b"=", b"")
                                + b"C\x08" + bytes(7) + b"\x40tR.",
    "frombuffer-of-string": from_buffer(b"S'ab'\n", INT8),
    # numpy's array state of a version it does not read, and _reconstruct arguments it refuses.
    "reconstruct-unknown-type-code": global_(b"numpy.core.multiarray", b"_reconstruct")
                                     + b"(cnumpy\nndarray\n(I0\ntS'X'\ntR(I1\n(I2\nt" + INT8 + b"I00\nS'ab'\ntb.",
    "reconstruct-negative-shape": global_(b"numpy.core.multiarray", b"_reconstruct")
                                  + b"(cnumpy\nndarray\n(I-1\ntS'b'\ntR(I1\n(I2\nt" + INT8 + b"I00\nS'ab'\ntb.",
    # The interpreter copies a datetime's state unchecked but for the month: an
    # hour byte past 23 makes a datetime no constructor makes.
    "datetime-hour-with-high-bit": global_(b"datetime", b"datetime") + b"(C\x0a\x07\xe4\x01\x02\x96\x04\x05\x00\x00\x06tR.",
    "datetime-hour-24": global_(b"datetime", b"datetime") + b"(C\x0a\x07\xe4\x01\x02\x18\x04\x05\x00\x00\x06tR.",
    # A text that is not UTF-8 is refused wherever it is used, also where no str is made of it.
    "encoded-text-not-utf8": global_(b"_codecs", b"encode") + b"(X\x02\x00\x00\x00\xc3\xc1X\x06\x00\x00\x00latin1tR.",
    "encoded-text-not-utf8-ascii-after-lead": global_(b"_codecs", b"encode")
                                              + b"(X\x02\x00\x00\x00\xc3\x01X\x06\x00\x00\x00latin1tR.",
    "short-binunicode-lone-continuation": b"\x80\x04\x8c\x01\x80.",
    "binunicode8-overlong": b"\x80\x04\x8d\x02\x00\x00\x00\x00\x00\x00\x00\xc0\xaf.",
    "binunicode-truncated-surrogate": b"X\x02\x00\x00\x00\xed\xa0.",
}

# Forms that no pickler writes: the property gives what `pickle.loads` gives, or refuses them.
EQUAL_OR_REFUSED = {
    "int-underscores": b"I1_000\n.",
    "int-hex": b"I0x10\n.",
    "int-hex-past-int64": b"I0x" + b"f" * 20 + b"\n.",
    "int-binary": b"I0b11\n.",
    "int-leading-space": b"I 1\n.",
    "int-trailing-space": b"I1 \n.",
    "int-carriage-return": b"I5\r\n.",
    "int-tab": b"I\t5\n.",
    "int-nul": b"I1\x00\n.",
    "long-hex": b"L0x10L\n.",
    "long-space": b"L 7L\n.",
    "long-underscores": b"L1_0L\n.",
    "long-nul": b"L1\x00L\n.",
    "timedelta-bools": global_(b"datetime", b"timedelta") + b"(I01\nI00\nI01\ntR.",
    "array-of-another-shape-and-type": array_state(b"I1\n", b"I00\n", b"(I5\ntVf8\n"),
    "timedelta-big-int": global_(b"datetime", b"timedelta") + b"(L" + BIG_TEXT + b"L\nI0\nI0\ntR.",
}


def popped(part):
    """`part` (opcodes that leave one value), dropped before the item's value None."""
    return part + b"0N."


def array_flag(fortran):
    return popped(array_state(b"I1\n", b"I%d\n" % fortran)[:-1])


def timezone(days, seconds, microseconds):
    return popped(global_(b"datetime", b"timezone") + b"(" + timedelta_text(days, seconds, microseconds)[:-1] + b"tR")


def set_of(module):
    """set() of a global named as `module` names it."""
    return global_(module, b"set") + b")R."


# Items whose parts the interpreter's unpickler makes, whether the value holds
# them or not: (one such part that it refuses to make, the same item with a
# sound part). The first is refused, the second equal to what pickle.loads gives.
CHECKED_PARTS = {
    "array-order-flag-past-int": (array_flag(2 ** 31), array_flag(2 ** 31 - 1)),
    "array-order-flag-below-int": (array_flag(-2 ** 31 - 1), array_flag(-2 ** 31)),
    "timezone-of-a-day": (timezone(1, 0, 0), timezone(0, 86399, 999999)),
    "timezone-of-minus-a-day": (timezone(-1, 0, 0), timezone(-1, 0, 1)),
    "frozenset-of-a-list": (popped(b"(]\x91"), popped(b"()\x91")),
    "frozenset-of-a-tuple-of-a-list": (popped(b"(]\x85\x91"), popped(b"()\x85\x91")),
    "set-of-a-bytearray": (popped(b"\x80\x05\x8f(\x96" + bytes(8) + b"\x90"), popped(b"\x80\x05\x8f(C\x00\x90")),
    "dict-keyed-by-an-array": (popped(b"}(" + from_buffer(b"C\x02ab", INT8)[:-1] + b"Nu"),
                               popped(b"}(" + global_(b"numpy.core.multiarray", b"scalar") + b"(" + INT8
                                      + b"C\x01atRNu")),
    "dict-of-a-set-key": (b"\x80\x04" + popped(b"(\x8fNd"), b"\x80\x04" + popped(b"((\x91Nd")),
    "ordered-dict-of-a-dict-key": (popped(global_(b"collections", b"OrderedDict") + b"(((}K\x01llt" + b"R"),
                                   popped(global_(b"collections", b"OrderedDict") + b"((()K\x01llt" + b"R")),
    "set-call-of-a-list-of-a-list": (popped(global_(b"builtins", b"set") + b"((]ltR"),
                                     popped(global_(b"builtins", b"set") + b"(()ltR")),
    "integer-text-past-the-digit-limit": (popped(b"I" + b"9" * 4301 + b"\n"), popped(b"I" + b"9" * 4300 + b"\n")),
    # The old module names are the new ones only below protocol 3, as the last PROTO says.
    "old-module-name-at-protocol-3": (b"\x80\x03" + set_of(b"__builtin__"), b"\x80\x02" + set_of(b"__builtin__")),
    "old-module-name-without-protocol": (b"\x80\x02\x80\x03" + set_of(b"__builtin__"), set_of(b"__builtin__")),
    "old-module-name-at-protocol-5": (b"\x80\x05\x8c\x0b__builtin__\x8c\x03set\x93)R.",
                                      b"\x80\x05\x8c\x08builtins\x8c\x03set\x93)R."),
    "old-copyreg-at-protocol-3": (b"\x80\x03" + global_(b"copy_reg", b"_reconstructor") + b"(" + global_(b"builtins", b"list")
                                  + global_(b"builtins", b"list") + b"]tR.",
                                  b"\x80\x03" + global_(b"copyreg", b"_reconstructor") + b"(" + global_(b"builtins", b"list")
                                  + global_(b"builtins", b"list") + b"]tR."),
}


@pytest.mark.parametrize("bad, sound", CHECKED_PARTS.values(), ids=CHECKED_PARTS.keys())
def test_every_part_is_checked_as_pickle_loads_makes_it(dorvel_acq, bad, sound):
    assert stdlib(bad)[1] is not None
    with pytest.raises(pickle.UnpicklingError):
        read(dorvel_acq, bad)
    expected, error = stdlib(sound)
    assert error is None, error
    assert same(read(dorvel_acq, sound), expected)


def assert_equal_or_refused(acq_dir, raw):
    """`raw` is refused, or read as pickle.loads reads it."""
    expected, error = stdlib(raw)
    try:
        loaded = read(acq_dir, raw)
    except pickle.UnpicklingError:
        return
    assert error is None, f"{raw[:80]!r} read as {loaded!r} where pickle.loads raises {error!r}"
    assert same(loaded, expected), (loaded, expected)


def dropped(raw):
    """The value of `raw` dropped before the end, by POP and from a tuple held
    only by the memo: the item's value never holds it."""
    head, body = (raw[:2], raw[2:-1]) if raw.startswith(b"\x80") else (b"", raw[:-1])
    return [head + body + b"0N.", head + b"N" + body + b"\x86\x940K\x01."]


def test_dropped_parts_give_a_value_only_where_pickle_loads_does(dorvel_acq):
    rows = [*EQUAL.values(), *REFUSED.values(), *EQUAL_OR_REFUSED.values(),
            *(raw for pair in CHECKED_PARTS.values() for raw in pair)]
    for raw in (item for row in rows for item in dropped(row)):
        assert_equal_or_refused(dorvel_acq, raw)


@pytest.mark.parametrize("raw", EQUAL.values(), ids=EQUAL.keys())
def test_values_equal_those_of_pickle_loads(dorvel_acq, raw):
    expected, error = stdlib(raw)
    assert error is None, error
    loaded = read(dorvel_acq, raw)
    assert same(loaded, expected), (loaded, expected)


@pytest.mark.parametrize("raw", REFUSED.values(), ids=REFUSED.keys())
def test_values_not_read_the_interpreters_way_are_refused(dorvel_acq, raw):
    with pytest.raises(pickle.UnpicklingError):
        read(dorvel_acq, raw)


@pytest.mark.parametrize("raw", EQUAL_OR_REFUSED.values(), ids=EQUAL_OR_REFUSED.keys())
def test_odd_forms_are_equal_or_refused(dorvel_acq, raw):
    assert_equal_or_refused(dorvel_acq, raw)


def test_the_rows_agree_with_pickle_loads():
    """The rows say what they do: those refused are refused or outside the grammar."""
    for name in ("int-octal-eight", "long-leading-zero", "timedelta-past-largest", "string-non-ascii",
                 "encoded-text-not-utf8", "array-state-version-2", "array-state-fortran-past-int",
                 "array-of-another-type-code"):
        assert stdlib(REFUSED[name])[1] is not None, name
    assert stdlib(EQUAL["int-octal"])[0] == 8 and stdlib(EQUAL["int-plus-one-is-true"])[0] is True


@pytest.mark.parametrize("limit", [0, 5000])
def test_the_interpreters_digit_limit_applies(dorvel_acq, limit):
    raw = b"L" + b"7" * 4400 + b"L\n."
    was = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        assert read(dorvel_acq, raw) == pickle.loads(raw)
    finally:
        sys.set_int_max_str_digits(was)
    with pytest.raises(pickle.UnpicklingError):
        read(dorvel_acq, raw)


def test_generated_values_of_every_protocol(dorvel_acq):
    values = [
        [0, 1, -1, True, False, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 64 - 1,
         10 ** 100, -10 ** 300],
        datetime.timedelta(days=-999999999), datetime.timedelta(999999999, 86399, 999999),
        datetime.timedelta(microseconds=-1), readonly(np.arange(3.0)), np.arange(3.0),
        "\ud800\u00e9\U0001f600" + "x" * 100, {"k" * 200: b"\xff" * 100, (1, "a"): None},
        {(-1, 0): 1, (-2, 0): 2, (0, 0): 3}, {-1, -2, (-1, -1), (-2, -2), 2 ** 64, -2 ** 64},
        frozenset({frozenset({1, 2}), (3, (4, frozenset({5}))), ((), ())}),
        [set(), frozenset(), {frozenset({(-1,)}): {(1, 2)}}],
    ]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        for value in values:
            raw = pickle.dumps(value, protocol)
            assert same(read(dorvel_acq, raw), pickle.loads(raw)), (protocol, value)
