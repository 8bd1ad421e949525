#!/bin/bash
# rk35e-logger as a plant runs it, faults included, with the figures at the end. Not part of ctest:
# it takes about a quarter of an hour, mounts a small tmpfs for the database (as root; otherwise the
# folder stays on the disk and the disk is not filled) and kills only the processes it started.
#
#   bench/plant_case.sh [BUILD_DIR]          (default build/release)
#
# 3 buses x 30 instruments at a period of 1 s on veltor-sim pseudo-terminals at the pace of a
# 9600 bit/s line, a real mosquitto on loopback keeping sessions on disk (saved every 30 s and when
# it ends), and a persistent QoS 1
# subscriber printing every message with its arrival time. The database starts with PREFILL old
# rows (older than the retention), which the first retention run deletes beside the polling.
# Events, in seconds from the logger's start (OUTAGE and PACE may be changed in the environment):
#    60  broker killed (SIGTERM, or BROKER_SIGNAL), back after 10 s
#   110  bus process of line1 killed (SIGKILL)
#   150  parent killed (SIGKILL), started again 5 s later
#   210  simulator of line3 killed: its line is gone for 20 s, then a new pseudo-terminal
#   270  broker killed, back after OUTAGE s (default 180)
#   270+OUTAGE+30  database folder filled to the last byte for 60 s
#   +120 broker killed, back after 5 s; +40 bus process of line2 killed; +60 broker killed for 15 s
# Then it waits until nothing is undelivered, stops the logger with SIGTERM and counts.

set -u
BUILD=${1:-build/release}
LOGGER=$(realpath "$BUILD/programs/rk35e-logger/rk35e-logger")
SIM=$(realpath "$BUILD/programs/veltor-sim/veltor-sim")
PREFILL=${PREFILL:-3000000}
OUTAGE=${OUTAGE:-180}
DB_MB=${DB_MB:-400}
PACE=${PACE:-100} # percent of the times below; 10 for a quick look that the script works
# How the broker is killed. With KILL it loses what it took since its last save (every 30 s; saving
# at every change, as the tests' broker does, cannot keep up with 90 samples a second and a queue),
# and samples it acknowledged may never reach the subscriber: a loss of the broker, not the logger.
BROKER_SIGNAL=${BROKER_SIGNAL:-TERM}
BUSES="line1 line2 line3"
INSTRUMENTS=30

WORK=$(mktemp -d /tmp/plant_case.XXXXXX)
DBDIR=$WORK/db
mkdir -p "$DBDIR" "$WORK/broker"
MOUNTED=0
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=${DB_MB}m tmpfs "$DBDIR" 2>/dev/null; then
    MOUNTED=1
fi
echo "work folder $WORK, database on $([ $MOUNTED = 1 ] && echo "a tmpfs of $DB_MB MB" || echo "the disk")"

declare -A SIMS
cleanup() {
    for pid in $PARENT $BROKER $SUB $MONITOR "${SIMS[@]}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null
    done
    sleep 1
    [ $MOUNTED = 1 ] && umount "$DBDIR"
}
PARENT= BROKER= SUB= MONITOR=
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/broker/mosquitto.conf" <<EOF
user $(id -un)
listener $PORT 127.0.0.1
allow_anonymous true
persistence true
persistence_location $WORK/broker/
autosave_interval 30
max_queued_messages 1000000
log_dest file $WORK/broker/broker.log
EOF
start_broker() {
    mosquitto -c "$WORK/broker/mosquitto.conf" &
    BROKER=$!
    for _ in $(seq 100); do
        mosquitto_pub -h 127.0.0.1 -p "$PORT" -t probe -m x 2>/dev/null && return
        sleep 0.1
    done
    echo "broker did not start"
}
kill_broker() {
    kill -$BROKER_SIGNAL "$BROKER"
    wait "$BROKER" 2>/dev/null
    BROKER=
}

start_sim() { # bus
    local args=(--link "$WORK/$1" --wire-time 9600)
    for a in $(seq 1 $INSTRUMENTS); do args+=(--address "$a"); done
    "$SIM" "${args[@]}" > /dev/null 2>&1 &
    SIMS[$1]=$!
    for _ in $(seq 50); do [ -e "$WORK/$1" ] && return; sleep 0.1; done
}

CONF=$WORK/logger.ini
{
    printf '[mqtt]\nhost=127.0.0.1\nport=%s\nprefix=plant\nclient_id=plant\n' "$PORT"
    printf '[database]\npath=%s/samples.db\nretention_days=1\n' "$DBDIR"
    for bus in $BUSES; do
        list=""
        for a in $(seq 1 $INSTRUMENTS); do list+="${list:+, }$a:Kotel $a"; done
        printf '[bus.%s]\ndevice=%s/%s\nrate=9600\nperiod=1\ninstruments=%s\n' "$bus" "$WORK" "$bus" "$list"
    done
} > "$CONF"

# The schema as the logger makes it (a bus on a line that is not there yet), then old rows.
"$LOGGER" --config "$CONF" --bus line1 2> /dev/null &
schema=$!
for _ in $(seq 100); do
    sqlite3 "$DBDIR/samples.db" "SELECT 1 FROM samples LIMIT 1" > /dev/null 2>&1 && break
    sleep 0.1
done
kill "$schema"; wait "$schema" 2>/dev/null
t0=$(date +%s.%N)
{ sqlite3 "$DBDIR/samples.db" <<EOF
PRAGMA journal_mode=WAL;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $PREFILL - 1)
INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state, delivered)
SELECT (strftime('%s', 'now') - 30 * 86400) * 1000 + i * 100, 'line' || (1 + i % 3), 1 + i / 3 % 30,
       20.5, 0, 0, 'measured', 1 FROM n;
PRAGMA wal_checkpoint(TRUNCATE);
EOF
} > /dev/null
echo "prefilled $PREFILL old rows in $(python3 -c "import time; print(round(time.time() - $t0, 1))") s," \
    "database $(du -m "$DBDIR/samples.db" | cut -f1) MB"

start_broker
mosquitto_sub -h 127.0.0.1 -p "$PORT" -c -i plant-historian -q 1 -t 'plant/#' -F '%U %t %p' \
    > "$WORK/received.txt" 2> "$WORK/sub.err" &
SUB=$!
sleep 1
for bus in $BUSES; do start_sim "$bus"; done

START_MS=$(date +%s%3N)
START=$(date +%s)
start_parent() {
    "$LOGGER" --config "$CONF" 2>> "$WORK/logger.log" &
    PARENT=$!
}
start_parent

# The logger's processes (found by their configuration file) every 2 s: resident memory, and how
# many processes serve each bus at once.
monitor() {
    while :; do
        for dir in /proc/[0-9]*; do
            cmd=$({ tr '\0' ' ' < "$dir/cmdline"; } 2>/dev/null) || continue
            case "$cmd" in *"--config $CONF"*) ;; *) continue ;; esac
            name=parent
            [[ $cmd =~ --bus\ ([a-z0-9]+) ]] && name=${BASH_REMATCH[1]}
            echo "$(date +%s) $name ${dir#/proc/} $(awk '/^VmRSS|^VmHWM/ {print $2}' "$dir/status" 2>/dev/null | tr '\n' ' ')"
        done
        sleep 2
    done
}
monitor > "$WORK/processes.txt" &
MONITOR=$!

at() { # seconds from the start, then what is done
    local wait=$(( START + $1 * PACE / 100 - $(date +%s) ))
    [ $wait -gt 0 ] && sleep $wait
    shift
    echo "$(( $(date +%s) - START )) s: $*"
}
bus_pid() { # the bus process of the current parent
    for dir in /proc/[0-9]*; do
        [ "$(awk '{print $4}' "$dir/stat" 2>/dev/null)" = "$PARENT" ] || continue
        { tr '\0' ' ' < "$dir/cmdline"; } 2>/dev/null | grep -q -- "--bus $1 " && echo "${dir#/proc/}" && return
    done
}

at 60 "broker killed"; kill_broker
at 70 "broker started"; start_broker
at 110 "bus process of line1 killed"; kill -9 "$(bus_pid line1)"
at 150 "parent killed"; old_parent=$PARENT; kill -9 "$PARENT"; wait "$PARENT" 2>/dev/null
at 155 "parent started"; start_parent
at 210 "simulator of line3 killed"; kill "${SIMS[line3]}"; wait "${SIMS[line3]}" 2>/dev/null
at 230 "simulator of line3 started"; start_sim line3
at 270 "broker killed for $OUTAGE s"; kill_broker
T=$((270 + OUTAGE))
at $T "broker started"; start_broker
T=$((T + 30))
if [ $MOUNTED = 1 ]; then
    at $T "database folder filled"
    dd if=/dev/zero of="$DBDIR/filler" bs=1M 2> /dev/null
    df -m "$DBDIR" | tail -1
    at $((T + 60)) "filler removed"; rm -f "$DBDIR/filler"
fi
T=$((T + 120))
at $T "broker killed"; kill_broker
at $((T + 5)) "broker started"; start_broker
at $((T + 40)) "bus process of line2 killed"; kill -9 "$(bus_pid line2)"
at $((T + 60)) "broker killed"; kill_broker
at $((T + 75)) "broker started"; start_broker
at $((T + 105)) "waiting until nothing is undelivered"
for _ in $(seq 300); do
    # The last round's samples are marked delivered with the next commit: only older ones count.
    left=$(sqlite3 "$DBDIR/samples.db" "PRAGMA busy_timeout=2000; SELECT count(*) FROM samples WHERE delivered = 0
        AND time_ms < CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) - 10000" 2>/dev/null | tail -1)
    [ "$left" = 0 ] && break
    sleep 1
done
echo "$(( $(date +%s) - START )) s: $left undelivered; logger stopped with SIGTERM"
kill "$PARENT"; wait "$PARENT"; echo "parent's exit status $?"
PARENT=
sleep 3
kill "$SUB"; wait "$SUB" 2>/dev/null; SUB=
kill "$MONITOR"; wait "$MONITOR" 2>/dev/null; MONITOR=
for bus in $BUSES; do kill "${SIMS[$bus]}" 2>/dev/null; done
sqlite3 "$DBDIR/samples.db" "SELECT bus, address, time_ms, delivered FROM samples WHERE time_ms >= $START_MS" \
    > "$WORK/stored.txt"
sqlite3 "$DBDIR/samples.db" "SELECT count(*) FROM samples WHERE time_ms < $START_MS - 86400000" \
    > "$WORK/old_left.txt"

python3 - "$WORK" "$START_MS" "$old_parent" <<'EOF'
import collections, datetime, json, re, sys
work, start_ms = sys.argv[1], int(sys.argv[2])

def ms(text):
    return int(datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
               .replace(tzinfo=datetime.timezone.utc).timestamp() * 1000 + 0.5)

stored = {}
for line in open(f"{work}/stored.txt"):
    bus, address, time_ms, delivered = line.strip().split("|")
    stored[(bus, int(address), int(time_ms))] = delivered == "1"
received = collections.Counter()
not_stored = 0
out_of_order = 0
last = {}
latencies = []
statuses = collections.defaultdict(list)
for line in open(f"{work}/received.txt", errors="replace"):
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) < 3:
        continue
    at, topic, payload = float(parts[0]) * 1000, parts[1], parts[2]
    m = re.fullmatch(r"plant/(\w+)/(\d+)/measurement(/backlog)?", topic)
    if re.fullmatch(r"plant/\w+/status", topic):
        statuses[topic].append(payload)
    if not m:
        continue
    sample = json.loads(payload)
    t = ms(sample["time"])
    if t < start_ms:
        continue
    if sample.get("stored") is False:
        not_stored += 1
        continue
    key = (m.group(1), int(m.group(2)), t)
    received[key] += 1
    if received[key] > 1:
        continue  # a copy (QoS 1 is at least once): counted as a duplicate, not for the order
    if t < last.get(topic, 0):
        out_of_order += 1
    last[topic] = t
    if not m.group(3):
        latencies.append(at - t)

missing = [k for k in stored if k not in received]
extra = [k for k in received if k not in stored]
duplicates = sum(n - 1 for n in received.values())
print(f"\nsamples stored {len(stored)}, received {len(received)} distinct, missing {len(missing)},"
      f" received but not stored {len(extra)}")
print(f"duplicates {duplicates}, out of order (first copies, per topic) {out_of_order},"
      f" live copies marked not stored {not_stored}")
print(f"stored but not marked delivered: {sum(1 for d in stored.values() if not d)}")
print(f"old rows left after retention: {open(f'{work}/old_left.txt').read().strip()}")
times = collections.defaultdict(list)
for bus, address, t in stored:
    times[(bus, address)].append(t)
# From 15 s on: the first round of a bus process also reads every instrument's texts (8 s for 30).
gaps = [b - a for ts in times.values() for a, b in zip(sorted(ts), sorted(ts)[1:])
        if a >= start_ms + 15000 and b < start_ms + 100000]
if gaps:
    print(f"longest time between two samples of one instrument from 15 s to 100 s (the retention run"
          f" beside the polling; the period is 1 s): {max(gaps)} ms")
latencies.sort()
if latencies:
    print(f"live latency (reply to subscriber) p50 {latencies[len(latencies) // 2]:.0f} ms,"
          f" p99 {latencies[len(latencies) * 99 // 100]:.0f} ms over {len(latencies)} samples")
for topic, values in sorted(statuses.items()):
    print(f"{topic}: {' > '.join(values[-3:])} (last 3 of {len(values)})")

log = open(f"{work}/logger.log", errors="replace").read().splitlines()
print(f"\nlogger log: {len(log)} lines")
kinds = collections.Counter()
for line in log:
    text = re.sub(r"\d+", "N", line.split(": ", 1)[-1])
    kinds[(line.split(":", 1)[0] if ": " in line else ""), text[:90]] += 1
for (who, text), n in sorted(kinds.items()):
    print(f"{n:5} {who}: {text}")
commits = [int(x) for x in re.findall(r"nejdelší zápis (\d+) ms", "\n".join(log))]
if commits:
    print(f"retention's longest commit: {max(commits)} ms (runs: {commits})")

peak = collections.defaultdict(int)
serving = collections.defaultdict(lambda: collections.defaultdict(set))
for line in open(f"{work}/processes.txt"):
    f = line.split()
    if len(f) >= 5:
        peak[f[1]] = max(peak[f[1]], int(f[4]))
        serving[f[1]][f[0]].add(f[2])
print("\npeak resident memory (VmHWM) by process: " +
      ", ".join(f"{name} {kib / 1024:.1f} MiB" for name, kib in sorted(peak.items())))
print("most processes seen at once per bus: " +
      ", ".join(f"{name} {max(len(p) for p in t.values())}" for name, t in sorted(serving.items())))
EOF
echo "files kept in $WORK"
