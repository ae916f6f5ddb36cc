"""The best of a few `validate_policy` calls: what the validation benches here
time. A policy that validation refuses still counts, as the time refusing it
took."""

import time


def validation_seconds(module, policy, schema, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        try:
            module.validate_policy(policy, schema)
        except RuntimeError:
            pass  # refused: its time is what refusing costs
        best = min(best, time.perf_counter() - start)
    return best
