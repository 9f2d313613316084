"""Calls made from several threads at once."""

import threading


def wrong_on_threads(count, right, threads=4, rounds=2):
    """Calls ``right(j)`` for the calls ``j`` of ``range(count)`` from ``threads`` threads that start
    together, each from its own call on and ``rounds`` times round; the (thread, call) pairs where it
    returned false."""
    wrong = []
    barrier = threading.Barrier(threads)

    def worker(k):
        barrier.wait()
        for r in range(rounds * count):
            j = (k + r) % count
            if not right(j):
                wrong.append((k, j))

    running = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()
    return wrong
