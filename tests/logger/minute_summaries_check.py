#!/usr/bin/env python3
"""Computes every instrument's per-minute summaries from the raw rows of a logger database, on its
own, and compares them with the summaries the logger wrote.

The rule: a minute (UTC) holds the samples taken in it. A sample stands for the time until the
instrument's next sample, or for one nominal step when the next comes later than one and a half
steps; its whole time counts in its own minute. A minute's nominal step is the median (the upper one
of an even count) of the positive steps between the last 16 samples before the minute's end and the
first sample after it, 1000 ms when there is none. Values are those of samples in the state
'measured'; relays count only with a value; a relay's start is a change from off to on between two
values. An instrument's last minute is still open and has no summary yet.

Usage: minute_summaries_check.py DATABASE
Prints "N minutes checked, F faults" and ends with 1 when a summary is missing, extra or different.
"""
import sqlite3
import sys


def summaries(rows):
    """rows: (time_ms, value or None, relay1, relay2) in time order; yields the closed minutes."""
    minutes = []
    for row in rows:
        minute = row[0] // 60000
        if not minutes or minutes[-1][0] != minute:
            minutes.append((minute, []))
        minutes[-1][1].append(row)
    times = [row[0] for row in rows]
    last_relay = [None, None]
    index = 0  # of the minute's first sample in rows
    for number, (minute, samples) in enumerate(minutes[:-1]):
        end = index + len(samples)
        nxt = rows[end][0]
        window = times[max(0, end - 16):end] + [nxt]
        steps = sorted(b - a for a, b in zip(window, window[1:]) if b > a)
        step = steps[len(steps) // 2] if steps else 1000
        gap = step * 3 // 2
        s = dict(samples=len(samples), values=0, minimum=None, maximum=None, minimum_at=0, maximum_at=0,
                 sum=0.0, value_ms=0, no_value_ms=0, relay1_ms=0, relay2_ms=0, relay1_starts=0,
                 relay2_starts=0, step_ms=step)
        for k, (t, value, r1, r2) in enumerate(samples):
            following = samples[k + 1][0] if k + 1 < len(samples) else nxt
            duration = following - t if 0 < following - t <= gap else step
            if value is None:
                s['no_value_ms'] += duration
                continue
            if s['minimum'] is None or value < s['minimum']:
                s['minimum'], s['minimum_at'] = value, t - minute * 60000
            if s['maximum'] is None or value > s['maximum']:
                s['maximum'], s['maximum_at'] = value, t - minute * 60000
            s['values'] += 1
            s['sum'] += value
            s['value_ms'] += duration
            for n, on in ((0, r1), (1, r2)):
                if on:
                    s['relay%d_ms' % (n + 1)] += duration
                    if last_relay[n] is False:
                        s['relay%d_starts' % (n + 1)] += 1
                last_relay[n] = bool(on)
        index = end
        yield minute, s


def main():
    db = sqlite3.connect('file:%s?mode=ro' % sys.argv[1], uri=True)
    checked = faults = 0
    columns = ['samples', 'values', 'minimum', 'maximum', 'minimum_at', 'maximum_at', 'sum', 'value_ms',
               'no_value_ms', 'relay1_ms', 'relay2_ms', 'relay1_starts', 'relay2_starts', 'step_ms']
    for (instrument,) in db.execute('SELECT id FROM instruments ORDER BY id'):
        rows = [(t, v if flags >> 2 == 0 else None, flags & 1, flags & 2) for t, v, flags in db.execute(
            'SELECT time_ms, value, flags FROM readings WHERE instrument = ? ORDER BY time_ms', (instrument,))]
        written = {r[0]: dict(zip(columns, r[1:])) for r in db.execute(
            'SELECT minute, ' + ', '.join('"%s"' % c for c in columns) +
            ' FROM minutes WHERE instrument = ?', (instrument,))}
        for minute, expected in summaries(rows):
            checked += 1
            got = written.pop(minute, None)
            if got is None:
                faults += 1
                print('instrument %d, minute %d: no summary' % (instrument, minute))
                continue
            for column in columns:
                a, b = expected[column], got[column]
                same = a == b if column != 'sum' else abs(a - b) <= 1e-9 * max(1.0, abs(a))
                if not same:
                    faults += 1
                    print('instrument %d, minute %d, %s: computed %r, logger %r' % (instrument, minute, column, a, b))
        for minute in written:
            faults += 1
            print('instrument %d, minute %d: a summary without its samples' % (instrument, minute))
    print('%d minutes checked, %d faults' % (checked, faults))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
