"""Acquisitions written byte by byte in the on-disk format, for the reader tests.

Events use two layouts that are easy to build here: "dorvel" (one block per
channel holding every window; labels count up from the block's first window)
and "vembrelv1_evalr2" (one package per window, with a timing value).
"""
import gzip
import os
import pathlib
import pickle
import resource
import struct
import subprocess
import sys

DORVEL_FOOTER = b"\x00\x00"
VEMBREL_STOP = 0xFA5A
VEMBREL_SAMPLES = 32


def metadata_text(model, channels, windows, samples):
    return (
        "params:\n"
        f"  model: '{model}'\n"
        f"  channels: {channels}\n"
        f"  windows: {windows}\n"
        f"  samples: {samples}\n"
        "registers: {}\n"
    )


def sample_value(event, channel, k):
    """The value of sample k of a channel, distinct enough to catch mix-ups."""
    return (event * 37 + channel * 11 + k) % 1024


def dorvel_event(event, channels, windows, samples, first_window=0, blocks=None):
    """One dorvel event. `blocks` lists (channel, first window) per block;
    by default one block per channel, all starting at `first_window`."""
    if blocks is None:
        blocks = [(c, first_window) for c in range(channels)]
    words = []
    for channel, first in blocks:
        words.append((channel << 8) | first)
        # The board stores each sample complemented; the parser undoes it.
        words += [~sample_value(event, channel, k) & 0xFFFF for k in range(windows * samples)]
        words.append(0)
    # The parser checks the length of C blocks, whatever they name.
    words += [0] * ((channels - len(blocks)) * (windows * samples + 2))
    return b"\x00" + struct.pack(f"<{len(words)}H", *words) + DORVEL_FOOTER


def vembrel_event(event, channels, labels, timing=lambda c, w: 0x123456 + c + w):
    """One vembrel event: for each channel, one package per window label."""
    words = []
    for channel in range(channels):
        for label in labels:
            value = timing(channel, label)
            words += [channel, (value >> 12) & 0xFFF, value & 0xFFF, label]
            words += [1 + sample_value(event, channel, k) for k in range(VEMBREL_SAMPLES)]
            words.append(VEMBREL_STOP)
    return struct.pack(f">{len(words)}H", *words)


def write_chunk(directory, number, metadata, events):
    """Chunk `number` as a closed writer leaves it: header, metadata, events, index."""
    meta = metadata.encode()
    bin_bytes = bytearray(struct.pack("<HHI", 1, 0, len(meta)) + meta)
    index = bytearray()
    for event in events:
        index += struct.pack("<II", len(bin_bytes), len(event))
        bin_bytes += event
    (directory / f"{number}.bin").write_bytes(bytes(bin_bytes))
    (directory / f"{number}.idx").write_bytes(bytes(index))


def make_acquisition(directory, events=(), model="dorvel", channels=2, windows=2, samples=3, chunk_sizes=None,
                     metadata=None):
    """An acquisition directory whose events are split into chunks of `chunk_sizes`
    (one chunk holding everything by default; no chunk when there are no events)."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True)
    text = metadata if metadata is not None else metadata_text(model, channels, windows, samples)
    (directory / "metadata.yml").write_text(text)
    events = list(events)
    if chunk_sizes is None:
        chunk_sizes = [len(events)] if events else []
    start = 0
    for number, size in enumerate(chunk_sizes):
        write_chunk(directory, number, text, events[start:start + size])
        start += size
    return directory


class Call:
    """Pickles as a call of `func` with `args`, which the unpickler makes."""

    def __init__(self, func, *args, state=None, dictitems=None):
        self.func, self.args, self.state, self.dictitems = func, args, state, dictitems

    def __reduce__(self):
        return self.func, self.args, self.state, None, self.dictitems


def stored_item(obj, protocol=pickle.DEFAULT_PROTOCOL):
    """A calibration item as the server stores it: a gzip-compressed pickle."""
    return gzip.compress(pickle.dumps(obj, protocol=protocol))


def run_isolated(code, *args, timeout=60, memory=1 << 30):
    """Runs `code` with `args` in a fresh interpreter that finds the same modules,
    with its memory capped and a deadline, and returns what it printed. A call
    that blocks for ever, eats memory without end or crashes the interpreter
    fails the calling test instead of stopping the run."""

    def limit_memory():
        # AddressSanitizer, when preloaded, reserves far more address space than any cap.
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                              timeout=timeout, preexec_fn=limit_memory, env=env)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"still running after {timeout} s") from None
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout
