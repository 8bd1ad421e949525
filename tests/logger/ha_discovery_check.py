#!/usr/bin/env python3
"""Checks Home Assistant discovery as the logger published it, against what was published on the
topics the discovery points at. Templates are rendered with Jinja2, the engine Home Assistant
renders them with. Input: a JSON file with "configs" (topic, payload pairs of a subscriber that
came after the logger connected: the retained ones), "messages" (everything on the logger's
prefix), "prefix" (Home Assistant's), "devices" (unique device id -> name, unit or null, and
whether the instrument answers). Prints each fault; exit status 1 when there is one."""

import json
import re
import sys

import jinja2

faults = []


def fault(text):
    faults.append(text)


def render(template, payload):
    environment = jinja2.Environment()
    try:
        value_json = json.loads(payload)
    except ValueError:
        value_json = None
    return environment.from_string(template).render(value=payload, value_json=value_json).strip()


def main():
    data = json.load(open(sys.argv[1], encoding="utf-8"))
    prefix = data["prefix"]
    messages = {}
    for topic, payload in data["messages"]:
        messages.setdefault(topic, []).append(payload)
    configs = {}
    for topic, payload in data["configs"]:
        if topic.endswith("/config"):
            configs[topic] = payload  # the latest retained copy
    entities = {}  # device id -> {kind: config}
    for topic, payload in configs.items():
        match = re.fullmatch(re.escape(prefix) + r"/(sensor|binary_sensor)/([A-Za-z0-9_-]+)/([A-Za-z0-9_-]+)/config",
                             topic)
        if not match:
            fault(f"{topic}: not a discovery topic of the form {prefix}/COMPONENT/NODE/OBJECT/config")
            continue
        component = match.group(1)
        try:
            config = json.loads(payload)
        except ValueError as error:
            fault(f"{topic}: payload is no JSON ({error}): {payload}")
            continue
        if not isinstance(config, dict):
            fault(f"{topic}: payload is no JSON object")
            continue
        # What Home Assistant's MQTT integration requires of a sensor and a binary sensor that
        # belong to a device: a state topic, a unique id, the device's identifiers, and
        # availability entries each with a topic.
        missing = [key for key in ("state_topic", "unique_id", "device", "availability", "value_template", "name")
                   if key not in config]
        if missing:
            fault(f"{topic}: no {', '.join(missing)}")
            continue
        device = config["device"]
        if not isinstance(device.get("identifiers"), list) or not device["identifiers"]:
            fault(f"{topic}: device without identifiers")
            continue
        device_id = device["identifiers"][0]
        kind = "value" if component == "sensor" else match.group(3)
        entities.setdefault(device_id, {})[kind] = (topic, config)
        if config.get("availability_mode", "latest") not in ("all", "any", "latest"):
            fault(f"{topic}: availability_mode {config['availability_mode']}")
        state_topic = config["state_topic"]
        if not state_topic.endswith("/measurement"):
            fault(f"{topic}: state_topic {state_topic} is not a live measurement topic")
        payloads = messages.get(state_topic, [])
        if not payloads:
            fault(f"{topic}: nothing was published on its state_topic {state_topic}")
        for payload in payloads:
            sample = json.loads(payload)
            got = render(config["value_template"], payload)
            if component == "sensor":
                want_none = sample["value"] is None
                if want_none and got != "None" or not want_none and (got == "None" or float(got) != sample["value"]):
                    fault(f"{topic}: value_template gave {got!r} for {payload}")
            else:
                relay = sample[kind]
                want = "None" if relay is None else ("ON" if relay else "OFF")
                if got != want:
                    fault(f"{topic}: value_template gave {got!r}, not {want!r}, for {payload}")
        for entry in config["availability"]:
            if "topic" not in entry:
                fault(f"{topic}: availability entry without a topic")
                continue
            seen = messages.get(entry["topic"], [])
            if not seen:
                fault(f"{topic}: nothing was published on its availability topic {entry['topic']}")
            bus_status = entry["topic"] == state_topic.rsplit("/", 2)[0] + "/status"
            # The statuses each topic can carry, and whether each means available.
            statuses = ({"online": True, "not stored": True, "line lost": False, "offline": False} if bus_status
                        else {"online": True, "no reply": False, "bad reply": False})
            for payload in set(seen):
                if payload not in statuses:
                    fault(f"{topic}: {entry['topic']} carried {payload!r}, not a known status")
            for payload, available in statuses.items():
                got = render(entry.get("value_template", "{{ value }}"), payload)
                want = entry.get("payload_available", "online") if available else entry.get(
                    "payload_not_available", "offline")
                if got != want:
                    fault(f"{topic}: availability on {entry['topic']} gave {got!r} for {payload!r}, not {want!r}")
    unique_ids = [config["unique_id"] for kinds in entities.values() for _, config in kinds.values()]
    if len(set(unique_ids)) != len(unique_ids):
        fault(f"unique ids repeat: {unique_ids}")
    expected = data["devices"]
    if set(entities) != set(expected):
        fault(f"devices {sorted(entities)}, expected {sorted(expected)}")
    for device_id, kinds in entities.items():
        if set(kinds) != {"value", "relay1", "relay2"}:
            fault(f"{device_id}: entities {sorted(kinds)}")
            continue
        if device_id not in expected:
            continue
        want = expected[device_id]
        sensor = kinds["value"][1]
        if sensor.get("state_class") != "measurement":
            fault(f"{device_id}: state_class {sensor.get('state_class')}")
        if sensor.get("unit_of_measurement") != want["unit"]:
            fault(f"{device_id}: unit {sensor.get('unit_of_measurement')!r}, expected {want['unit']!r}")
        devices = [config["device"] for _, config in kinds.values()]
        if any(d != devices[0] for d in devices):
            fault(f"{device_id}: its entities describe the device differently")
        device = devices[0]
        if device.get("name") != want["name"]:
            fault(f"{device_id}: device name {device.get('name')!r}, expected {want['name']!r}")
        identity_topic = sensor["state_topic"].rsplit("/", 1)[0] + "/identity"
        identities = messages.get(identity_topic, [])
        if want["answers"]:
            if not identities:
                fault(f"{device_id}: no identity on {identity_topic}")
                continue
            identity = json.loads(identities[-1])
            if device.get("model") != identity["type"] or device.get("sw_version") != identity["version"]:
                fault(f"{device_id}: model {device.get('model')!r}, sw_version {device.get('sw_version')!r} "
                      f"but the identity says {identity}")
    for text in faults:
        print(text)
    print(f"{len(configs)} discovery configurations checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
