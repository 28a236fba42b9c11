import os
import shutil
import struct
import threading

import pytest

import velloc
from velloc_files import dorvel_event, make_acquisition, metadata_text, sample_value, vembrel_event, write_chunk


def expected_dorvel(event, channels=2, windows=2, samples=3):
    n = windows * samples
    return {
        "data": [[float(sample_value(event, c, k)) for k in range(n)] for c in range(channels)],
        "window_labels": [list(range(windows)) for _ in range(channels)],
        "time": [list(range(n)) for _ in range(channels)],
        "timing": None,
    }


def error_of(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value).__name__, info.value.args


@pytest.fixture
def acq(dorvel_acq):
    return velloc.Acquisition(dorvel_acq)


def test_raw_and_parsed_events(acq, dorvel_acq):
    raw = acq.raw_event(index=2)
    assert list(raw) == ["rawdata", "pkg_num", "event_num"]
    assert raw == {"rawdata": dorvel_event(2, 2, 2, 3), "pkg_num": 2, "event_num": 2}
    parsed = acq.parsed_event(1)
    assert list(parsed) == ["data", "window_labels", "time", "timing"]
    assert parsed == expected_dorvel(1)
    assert len(acq) == 3 and acq


def test_vembrel_events_carry_timing(tmp_path):
    event = vembrel_event(0, 2, labels=[7, 0, 1])
    acq = velloc.Acquisition(make_acquisition(tmp_path / "v", [event], "vembrelv1_evalr2", 2, 8, 32))
    parsed = acq[0]
    assert parsed["window_labels"] == [[7, 0, 1]] * 2
    assert parsed["timing"] == [[0x123456 + c + w for w in (7, 0, 1)] for c in range(2)]
    assert parsed["time"][0] == list(range(96))


@pytest.mark.parametrize("key, expected", [
    (0, [0]),
    (2, [2]),
    (True, [1]),
    (slice(-2, None), [[1, 2]]),
    (slice(0, 1000), [[0, 1, 2]]),
    (slice(2, 1), [[]]),
    (slice(None, None, 2), [[0, 2]]),
    (-1, ("IndexError", ("index out of bounds",))),
    (3, ("IndexError", ("Index out of bounds",))),
    (slice(None, None, -1), ("IndexError", ("index out of bounds",))),
    (slice(None, None, 0), ("ValueError", ("slice step cannot be zero",))),
    (1.0, ("TypeError", ("index must be an int or a slice",))),
    ("1", ("TypeError", ("index must be an int or a slice",))),
    (2**63, ("TypeError", ("index must be an int or a slice",))),
])
def test_item_access(acq, key, expected):
    if isinstance(expected, tuple):
        assert error_of(lambda: acq[key]) == expected
    elif isinstance(expected[0], list):
        assert acq[key] == [expected_dorvel(i) for i in expected[0]]
    else:
        assert acq[key] == expected_dorvel(expected[0])


@pytest.mark.parametrize("method", ["raw_event", "parsed_event"])
@pytest.mark.parametrize("index, error", [(-1, OverflowError), (1.0, TypeError), ("0", TypeError)])
def test_event_methods_convert_their_index(acq, method, index, error):
    with pytest.raises(error) as info:
        getattr(acq, method)(index)
    if error is TypeError:
        assert "'index'" in str(info.value)


def test_iteration_and_its_iterator_class(acq):
    assert list(acq) == [expected_dorvel(i) for i in range(3)]
    iter_class = type(iter(acq))
    assert iter_class.__name__ == "IterEvents" and not hasattr(velloc, "IterEvents")
    assert repr(iter_class) == "<class 'builtins.IterEvents'>"
    assert list(iter_class(acq=acq)) == list(acq)
    with pytest.raises(TypeError, match="'acq'"):
        iter_class(object())


def test_empty_acquisition(tmp_path):
    acq = velloc.Acquisition(make_acquisition(tmp_path / "empty"))
    assert len(acq) == 0 and not acq
    assert list(acq) == []
    assert error_of(lambda: acq[0]) == ("IndexError", ("Index out of bounds",))


def test_unparsable_event_ends_iteration_but_raises_on_access(tmp_path):
    events = [dorvel_event(0, 2, 2, 3), dorvel_event(1, 2, 2, 3), b"\x01\x02\x03"]
    acq = velloc.Acquisition(make_acquisition(tmp_path / "bad", events))
    assert len(list(acq)) == 2
    parsing_error = ("ParsingError", ("Failed to parse event: unexpected length of data",))
    assert error_of(lambda: acq[2]) == parsing_error
    assert error_of(lambda: acq[0:3]) == parsing_error
    assert acq.raw_event(2)["rawdata"] == b"\x01\x02\x03"


@pytest.mark.parametrize("model", ["Dorvel", "dorvel ", "vembrelv2_eval"])
def test_unsupported_model(tmp_path, model):
    acq = velloc.Acquisition(make_acquisition(tmp_path / "m", [dorvel_event(0, 2, 2, 3)], model=model))
    assert list(acq) == []
    assert error_of(lambda: acq.parsed_event(0)) == (
        "ParsingError", ("Failed to parse event: data is from an unsupported board model",))
    assert acq.raw_event(0)["rawdata"] == dorvel_event(0, 2, 2, 3)


def test_unreadable_chunk_is_invalid_path(dorvel_acq, acq):
    os.remove(dorvel_acq / "1.idx")
    os.mkdir(dorvel_acq / "1.idx")
    assert error_of(lambda: len(acq)) == ("FileNotFoundError", ("Invalid path",))
    assert error_of(lambda: acq[0]) == ("FileNotFoundError", ("Invalid path",))
    assert list(iter(acq)) == []  # list(acq) would ask the failing length first


def take_away(*names):
    return lambda directory: [os.remove(directory / name) for name in names]


# Events that the caller counted with len() and whose files were taken away
# since (a DELETE racing the reader, a chunk removed) raise FileNotFoundError,
# not IndexError: once the directory or its metadata is gone, every event does.
@pytest.mark.parametrize("take, readable, gone, past_the_end", [
    (shutil.rmtree, [], [0, 2, 3], []),
    (lambda directory: os.rename(directory, str(directory) + "-moved"), [], [0, 3], []),
    (take_away("metadata.yml", "1.bin"), [0, 1], [2, 3], []),
    (take_away("1.bin", "1.idx"), [0, 1], [2], [3]),
    (take_away("0.idx"), [], [0, 2], [3]),
], ids=["directory", "moved away", "metadata and a chunk", "last chunk", "first chunk's index"])
def test_events_whose_files_are_gone(dorvel_acq, take, readable, gone, past_the_end):
    acq = velloc.Acquisition(dorvel_acq)
    assert len(acq) == 3
    take(dorvel_acq)
    for i in readable:
        assert acq.raw_event(i)["rawdata"] == dorvel_event(i, 2, 2, 3)
    for i in gone:
        for read in (acq.raw_event, acq.parsed_event, acq.__getitem__):
            assert error_of(lambda: read(i)) == ("FileNotFoundError", ("Invalid path",))
    for i in past_the_end:
        assert error_of(lambda: acq.raw_event(i)) == ("IndexError", ("Index out of bounds",))
    assert list(iter(acq)) == [expected_dorvel(i) for i in readable]


class StagedChunk:
    """Chunk 0 written step by step, the way a writer still at work leaves it:
    the data file already extended past its events, entries arriving after bytes."""

    def __init__(self, directory):
        self.text = metadata_text("dorvel", 2, 2, 3)
        write_chunk(directory, 0, self.text, [])
        self.bin = open(directory / "0.bin", "r+b")
        self.idx = open(directory / "0.idx", "ab")
        self.end = self.bin.seek(0, os.SEEK_END)

    def add_bytes(self, event):
        self.bin.seek(self.end)
        self.bin.write(event)
        self.bin.flush()
        offset, self.end = self.end, self.end + len(event)
        return struct.pack("<II", offset, len(event))

    def add_entry(self, entry):
        self.idx.write(entry)
        self.idx.flush()

    def close(self):
        self.bin.close()
        self.idx.close()


def test_reading_a_chunk_while_it_is_written(tmp_path):
    directory = tmp_path / "live"
    make_acquisition(directory)
    chunk = StagedChunk(directory)
    acq = velloc.Acquisition(directory)
    events = iter(acq)
    assert list(events) == []

    entry = chunk.add_bytes(dorvel_event(0, 2, 2, 3))
    chunk.add_entry(entry[:4])  # half an entry is no event yet
    assert len(acq) == 0
    chunk.add_entry(entry[4:])
    assert list(events) == [expected_dorvel(0)]

    # An entry whose bytes are not there yet reads as past the end.
    event = dorvel_event(1, 2, 2, 3)
    offset = chunk.end
    chunk.add_entry(struct.pack("<II", offset, len(event)))
    assert error_of(lambda: acq[1]) == ("IndexError", ("Index out of bounds",))
    assert next(events, None) is None
    chunk.add_bytes(event)
    assert next(events) == expected_dorvel(1)
    chunk.close()


def test_events_read_during_concurrent_writes_are_whole(tmp_path):
    directory = tmp_path / "live"
    make_acquisition(directory)
    chunk = StagedChunk(directory)
    total = 300
    done = threading.Event()

    def writer():
        for i in range(total):
            entry = chunk.add_bytes(dorvel_event(i, 2, 2, 3))
            chunk.add_entry(entry[:3])
            chunk.add_entry(entry[3:])
        done.set()

    thread = threading.Thread(target=writer)
    thread.start()
    acq = velloc.Acquisition(directory)
    events = iter(acq)
    seen = []
    while len(seen) < total:
        finished = done.is_set()
        seen.extend(events)
        if finished:
            break
    thread.join()
    chunk.close()
    assert seen == [expected_dorvel(i) for i in range(total)]
