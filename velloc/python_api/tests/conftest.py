"""Fixtures of the reader tests; the acquisition builders are in velloc_files."""
import pytest

from velloc_files import dorvel_event, make_acquisition


@pytest.fixture
def dorvel_acq(tmp_path):
    """Three dorvel events of 2 channels x 2 windows x 3 samples, in two chunks."""
    events = [dorvel_event(i, 2, 2, 3) for i in range(3)]
    return make_acquisition(tmp_path / "run7", events, chunk_sizes=[2, 1])
