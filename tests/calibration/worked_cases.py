#!/usr/bin/env python3
"""The check's figures for the cases of calibration_test.cpp, worked out apart from the program with
Python's own statistics module: mean, sample standard deviation, the uncertainty budget (U/k,
d/sqrt(12), s/sqrt(n), root sum of squares, k = 2), the errors, the tolerance, the correction that
centres the errors and the least-squares slope. Run it to see the numbers the test holds."""
import math
import statistics

def case(name, start, end, decimals, percent, units, ref_u, ref_k, points):
    span = abs(end - start)
    d = 10 ** -decimals
    tol = percent / 100 * span + units
    print(f"== {name}: tolerance {tol!r}")
    errors = []
    for ref, readings in points:
        mean = statistics.fmean(readings)
        s = statistics.stdev(readings)
        n = len(readings)
        u = math.sqrt((ref_u / ref_k) ** 2 + (d / math.sqrt(12)) ** 2 + (s / math.sqrt(n)) ** 2)
        err = mean - ref
        errors.append(err)
        print(f"  ref {ref}: mean {mean!r} spread {max(readings) - min(readings)!r} s {s!r} "
              f"error {err!r} U {2 * u!r} {'pass' if abs(err) <= tol else 'FAIL'}")
    centre = (max(errors) + min(errors)) / 2
    corr = round(-centre / d) * d
    refs = [p[0] for p in points]
    slope = statistics.linear_regression(refs, errors).slope if len(set(refs)) > 1 else 0.0
    print(f"  correction {corr!r}, suffices {all(abs(e + corr) <= tol for e in errors)}, "
          f"slope {100 * slope!r} %")

case("offset", 0, 200, 1, 0.2, 0.1, 0.05, 2, [
    (0.0, [0.9, 1.0, 0.9, 1.0, 0.9]),
    (100.0, [100.8, 100.9, 100.9, 100.8, 100.9]),
    (200.0, [200.8, 200.8, 200.9, 200.8, 200.8]),
])
case("slope", 0, 200, 1, 0.2, 0.1, 0.05, 2, [
    (0.0, [0.0, 0.1, 0.0, 0.0, 0.1]),
    (50.0, [50.5, 50.5, 50.6, 50.5, 50.5]),
    (100.0, [101.0, 101.0, 101.1, 101.0, 101.0]),
    (150.0, [151.5, 151.5, 151.5, 151.6, 151.5]),
    (200.0, [202.0, 202.0, 202.0, 202.1, 202.0]),
])
case("within", -50, 150, 2, 0.1, 0.05, 0.2, 2.5, [
    (-50.0, [-49.93, -49.95, -49.94]),
    (50.0, [50.02, 50.03, 50.02]),
    (150.0, [150.11, 150.1, 150.12]),
])
