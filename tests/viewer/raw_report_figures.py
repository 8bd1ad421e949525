#!/usr/bin/env python3
"""The figures of a measurement report computed on their own from the raw rows of a logger database.

Usage: raw_report_figures.py DATABASE BUS ADDRESS FROM_UTC_MS TO_UTC_MS
Prints the report's lines, one a line, in Czech as the report writes them: the count of samples and
of values, minimum, maximum, mean, and for each relay its time on and its starts. Each value stands
for the time to the next sample, or one nominal step (the median step) when the next comes later
than one and a half steps; a relay's start is a change from off to on between two values.
"""
import sqlite3
import sys


def czech(value, decimals=2):
    return ('%.*f' % (decimals, value)).replace('.', ',')


def duration(ms):
    seconds = (ms + 500) // 1000
    days = seconds // 86400
    if days:
        return '%d d %02d:%02d:%02d' % (days, seconds // 3600 % 24, seconds // 60 % 60, seconds % 60)
    return '%d:%02d:%02d' % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def main():
    path, bus, address, start, end = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    db = sqlite3.connect('file:%s?mode=ro' % path, uri=True)
    rows = db.execute('SELECT r.time_ms, r.value, r.flags FROM readings r JOIN instruments i ON i.id = r.instrument '
                      'WHERE i.bus = ? AND i.address = ? AND r.time_ms BETWEEN ? AND ? ORDER BY r.time_ms',
                      (bus, address, start, end)).fetchall()
    steps = sorted(b[0] - a[0] for a, b in zip(rows, rows[1:]) if b[0] > a[0])
    step = steps[len(steps) // 2]
    values = []
    on = [0, 0]
    starts = [0, 0]
    last = [None, None]
    for k, (t, value, flags) in enumerate(rows):
        if value is None or flags >> 2 != 0:
            continue
        following = rows[k + 1][0] - t if k + 1 < len(rows) else step
        stands = following if 0 < following <= step * 3 // 2 else step
        values.append(value)
        for n in (0, 1):
            relay = bool(flags & (1 << n))
            if relay:
                on[n] += stands
                if last[n] is False:
                    starts[n] += 1
            last[n] = relay
    print('Počet vzorků: %d (s hodnotou %d)' % (len(rows), len(values)))
    print('Minimum: %s' % czech(min(values)))
    print('Maximum: %s' % czech(max(values)))
    print('Průměr: %s' % czech(sum(values) / len(values)))
    for n in (0, 1):
        print('Relé %d sepnuto: %s, sepnutí: %d×' % (n + 1, duration(on[n]), starts[n]))


if __name__ == '__main__':
    main()
