"""Names the store itself uses inside an acquisition (its chunk files,
"metadata.yml", its misc-data items and their temporary files) are no names
of new acquisitions: POST "/acq" and PUT "/acq/move" refuse them there (and
"metadata.yml" everywhere, as it makes its parent an acquisition)."""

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
