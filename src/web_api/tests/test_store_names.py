"""Names the store itself uses inside an acquisition (its chunk files,
"metadata.yml", its misc-data items and their temporary files) are no names
of new acquisitions: POST "/acq" and PUT "/acq/move" refuse them there (and
"metadata.yml" everywhere, as it makes its parent an acquisition), and
PUT "/acq/output" refuses an acquisition whose next chunk can neither be
written nor read past, rather than accept an output that stores nothing."""

import os

import pytest

from kestrova_testsupport import eventually
from test_acquisition_routes import create, make_acq, make_dir, outcome, output, set_output
from test_whole_road import connect, event, new_output, set_data_format, stored_count, stored_events
from tree_snapshot import snapshot

# Names the store uses inside "road", an acquisition whose chunk 0 holds events.
STORE_NAMES = [
    "road/0.bin",
    "road/0.idx",
    "road/1.bin",
    "road/1.idx",
    "road/12.bin",
    "road/metadata.yml",
    "road/readout_metadata",
    "road/pedestals_calibration",
    "road/timing_calibration",
    "road/adc2mv_calibration",
    "road/.readout_metadata.tmp-12-0-a3f",
    "road/.metadata.yml.tmp-12-1-b07",
    "./road//1.bin/",
    "sub/nested/0.bin",
    "plain/metadata.yml",  # would make "plain" an acquisition whose metadata cannot be read
    "metadata.yml",
]

# Names beside the store's own: an acquisition nested in another, names that
# only look like the store's, and store names where no acquisition holds them.
OTHER_NAMES = [
    "road/nested",
    "road/0.bin.old",
    "road/00.bin",
    "road/-1.bin",
    "road/0.txt",
    "road/bin",
    "road/.hidden",
    "road/metadata.yaml",
    "road/.readout_metadata",
    "plain/0.bin",
    "plain/readout_metadata",
    "0.bin",
]


def store_layout(root):
    make_acq(root, "road", (2,))
    make_acq(root, "sub/nested")
    make_dir(root, "plain")


@pytest.mark.parametrize("name", STORE_NAMES)
def test_create_refuses_a_name_the_store_uses(server, name):
    store_layout(server.root)
    before = snapshot(server.root)
    assert outcome(create(server, name)) == (400, 8)
    assert snapshot(server.root) == before


@pytest.mark.parametrize("name", STORE_NAMES)
def test_move_refuses_a_name_the_store_uses(server, name):
    store_layout(server.root)
    make_acq(server.root, "source")
    before = snapshot(server.root)
    assert outcome(server.put("/acq/move", query={"source_name": "source", "dest_name": name})) == (400, 1)
    assert snapshot(server.root) == before


# A directory made at the name of the output's next chunk stopped all storing,
# silently.
@pytest.mark.parametrize("route", ["create", "move"])
def test_the_output_keeps_storing_after_a_refused_name(server, board, route):
    board.receiver = connect(server, board)
    set_data_format(server)
    new_output(server, "road")
    if route == "create":
        refused = outcome(create(server, "road/0.bin"))
    else:
        make_acq(server.root, "other")
        refused = outcome(server.put("/acq/move", query={"source_name": "other", "dest_name": "road/0.bin"}))
    assert refused[0] == 400
    events = [event(n, 40) for n in range(50)]
    board.stream(b"".join(events))
    assert eventually(lambda: stored_count(server, "road") == len(events))
    assert stored_events(server, "road") == events
    assert output(server) == "road"


@pytest.mark.parametrize("name", OTHER_NAMES)
def test_other_names_inside_an_acquisition_stay_allowed(server, name):
    store_layout(server.root)
    assert outcome(create(server, name)) == (200, None)
    make_acq(server.root, "source")
    assert outcome(server.put("/acq/move", query={"source_name": "source", "dest_name": name + "-moved"})) == (200, None)
    assert os.path.isfile(os.path.join(server.root, name + "-moved", "metadata.yml"))


# ---- PUT "/acq/output" of an acquisition that can store nothing -------------------

CANNOT_STORE = (409, 16)


def chunk_file(root, name):
    return os.path.join(root, "run", name)


# Each row changes "run" (chunks 0, 1 and 2 holding events) on disk and says
# whether an output there could store events.
@pytest.mark.parametrize("change, expected", [
    (lambda root: None, (200, None)),
    (lambda root: os.remove(chunk_file(root, "1.bin")), CANNOT_STORE),
    (lambda root: os.remove(chunk_file(root, "0.idx")), CANNOT_STORE),
    (lambda root: os.remove(chunk_file(root, "2.bin")), CANNOT_STORE),
    (lambda root: os.mkdir(chunk_file(root, "3.bin")), CANNOT_STORE),
    (lambda root: os.symlink("0.idx", chunk_file(root, "3.idx")), CANNOT_STORE),
    (lambda root: open(chunk_file(root, "3.bin"), "wb").close(), (200, None)),  # an empty file is free
    (lambda root: [os.remove(chunk_file(root, f"2.{kind}")) for kind in ("bin", "idx")], (200, None)),
])
def test_output_refuses_an_acquisition_that_can_store_nothing(server, change, expected):
    make_acq(server.root, "run", (1, 2, 3))
    make_acq(server.root, "earlier")
    assert outcome(set_output(server, "earlier")) == (200, None)
    change(server.root)
    assert outcome(set_output(server, "run")) == expected
    if expected == CANNOT_STORE:
        assert output(server) == "earlier"
        text = server.console_text()
        assert "error=the acquisition cannot store events" in text
        assert "neither free nor readable" in text


def test_output_refuses_a_fresh_acquisition_with_a_directory_at_chunk_0(server):
    make_acq(server.root, "run")
    os.mkdir(os.path.join(server.root, "run", "0.bin"))
    assert outcome(set_output(server, "run")) == CANNOT_STORE
    assert output(server) is None
    os.rmdir(os.path.join(server.root, "run", "0.bin"))
    assert outcome(set_output(server, "run")) == (200, None)
    assert output(server) == "run"
