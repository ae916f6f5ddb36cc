"""Time of one `NativeAuthorizer.authorize_request` call made from a thread
whose stack is too small for the library's entries (128 KiB, musl's default),
which then runs the call on a stack of the library's own, against the same
call from a thread of the default size, which runs it in place. Rounds are
interleaved in one run; the table reports the median per call and the ratio.

    PYTHONPATH=build python bench/percall/small_stack.py
"""

import statistics
import threading
import time

import _kestrum_native as native

from call_fixture import ACTION, PRINCIPAL, RESOURCE, SCHEMA, TRIVIAL

ROUNDS = 15
CALLS = 500


def per_call(stack_size):
    """Median seconds per call over ROUNDS rounds, on a thread of `stack_size` (0: the default)."""
    times = []

    def run():
        authorizer = native.NativeAuthorizer(TRIVIAL, SCHEMA)
        for _ in range(ROUNDS):
            start = time.perf_counter()
            for _ in range(CALLS):
                authorizer.authorize_request(ACTION, PRINCIPAL, RESOURCE, "{}")
            times.append((time.perf_counter() - start) / CALLS)
        del authorizer

    worker = threading.Thread(target=run)
    threading.stack_size(stack_size)  # read as the thread starts
    worker.start()
    threading.stack_size(0)
    worker.join()
    return statistics.median(times)


def main():
    roomy, small = [], []
    for _ in range(3):
        roomy.append(per_call(0))
        small.append(per_call(128 * 1024))
    roomy_us, small_us = statistics.median(roomy) * 1e6, statistics.median(small) * 1e6
    print(f"{'thread stack':<16}{'us per call':>12}")
    print(f"{'default':<16}{roomy_us:>12.1f}")
    print(f"{'128 KiB':<16}{small_us:>12.1f}")
    print(f"ratio 128 KiB / default: {small_us / roomy_us:.1f}")


if __name__ == "__main__":
    main()
