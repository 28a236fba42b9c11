"""The ports the Python tests hand their servers: outside the kernel's picks,
and never the same in two test processes that take ports at once."""

import multiprocessing

from kestrova_testsupport import DEADLINE, ephemeral_range, free_port, port_candidates, port_claimed

PORTS = 50


def test_ports_lie_outside_the_kernels_picks_and_are_claimed():
    low, high = ephemeral_range()
    assert port_candidates()
    assert not [p for p in port_candidates() if low <= p <= high]
    taken = [free_port() for _ in range(PORTS)]
    assert len(set(taken)) == PORTS
    assert [p for p in taken if low <= p <= high or not port_claimed(p)] == []


def _take(queue):
    queue.put([free_port() for _ in range(PORTS)])


def test_processes_taking_ports_at_once_get_different_ones():
    before = [free_port() for _ in range(PORTS)]
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_take, args=(queue,))
    child.start()
    after = [free_port() for _ in range(PORTS)]
    theirs = queue.get(timeout=DEADLINE)
    child.join()
    assert child.exitcode == 0
    assert len(set(before + after + theirs)) == 3 * PORTS
