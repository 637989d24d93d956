#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Whether the PipeWire graph is in the state a test waits for, from pw-dump's listing: every
node named is running, and each pair OUT_NODE:OUT_PORT>IN_NODE:IN_PORT is linked with the link
active. Exit 0 when it is, 1 when not yet (the state it found on standard error with -v).
Usage: graph_state.py [running NODE...] [linked OUT_NODE:OUT_PORT>IN_NODE:IN_PORT...] [-v]"""
import json
import subprocess
import sys


def listing():
    try:
        out = subprocess.run(["pw-dump"], capture_output=True, text=True, timeout=30).stdout
        return json.loads(out) if out.strip() else []
    except (subprocess.TimeoutExpired, json.JSONDecodeError):
        return []


def main():
    verbose = "-v" in sys.argv[1:]
    args = [a for a in sys.argv[1:] if a != "-v"]
    objects = listing()
    nodes, ports = {}, {}
    for o in objects:
        info = o.get("info") or {}
        props = info.get("props") or {}
        if o.get("type") == "PipeWire:Interface:Node":
            nodes[o["id"]] = (props.get("node.name"), info.get("state"))
        elif o.get("type") == "PipeWire:Interface:Port":
            ports[o["id"]] = (props.get("node.id"), props.get("port.name"))
    links = set()
    for o in objects:
        info = o.get("info") or {}
        if o.get("type") != "PipeWire:Interface:Link" or info.get("state") != "active":
            continue
        ends = []
        for port_key, node_key in (("output-port-id", "output-node-id"),
                                   ("input-port-id", "input-node-id")):
            node = nodes.get(info.get(node_key), (None, None))[0]
            port = ports.get(info.get(port_key), (None, None))[1]
            ends.append("%s:%s" % (node, port))
        links.add(">".join(ends))
    states = {name: state for name, state in nodes.values()}
    missing = []
    mode = None
    for a in args:
        if a in ("running", "linked"):
            mode = a
        elif mode == "running" and states.get(a) != "running":
            missing.append("node %s is %s" % (a, states.get(a, "absent")))
        elif mode == "linked" and a not in links:
            missing.append("no active link %s" % a)
    if missing and verbose:
        print("; ".join(missing), file=sys.stderr)
        print("active links: %s" % ", ".join(sorted(links)), file=sys.stderr)
    sys.exit(1 if missing else 0)


main()
