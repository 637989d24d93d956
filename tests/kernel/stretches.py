#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Tells what a capture of S16 stereo frames holds, against the noise files played into the
loopback: every frame that is not silence must be a frame of one of them, straight or with the
channels swapped, in the order played. Prints one line per stretch of one file under one routing
("A straight 48000-95999 at 1.00 s"), and the silent gaps longer than 0.1 s.

Usage: stretches.py CAPTURE NAME=FILE... [--expect A:swap,A:straight,B:straight] [--gap SECONDS]
                    [--jumps | --max-jumps N]
Exits 1 when a frame is neither, or the stretches differ from --expect, or no gap between the
files is as long as --gap. With --jumps a stretch may skip frames of its file (an overrun loses
them), with --max-jumps at most N times (as many as the recorder reported overruns); without,
every stretch is contiguous in what was played."""
import sys

RATE = 48000


def frames(data):
    return [data[i:i + 4] for i in range(0, len(data) - 3, 4)]


def swapped(frame):
    return frame[2:4] + frame[0:2]


def main(argv):
    capture = frames(open(argv[1], "rb").read())
    played, expect, gap_needed, jumps_allowed, jumps, max_jumps = {}, None, 0.0, False, 0, None
    args = argv[2:]
    while args:
        arg = args.pop(0)
        if arg == "--expect":
            expect = args.pop(0).split(",")
        elif arg == "--jumps":
            jumps_allowed = True
        elif arg == "--max-jumps":
            max_jumps = int(args.pop(0))
            jumps_allowed = max_jumps > 0
        elif arg == "--gap":
            gap_needed = float(args.pop(0))
        else:
            name, path = arg.split("=", 1)
            played[name] = frames(open(path, "rb").read())
    where = {}
    for name, fr in played.items():
        for k, f in enumerate(fr):
            where.setdefault(f, (name, k))
            where.setdefault(swapped(f), (name, k))
    silent = b"\0\0\0\0"
    stretches, gaps = [], []
    i, gap_start = 0, 0
    while i < len(capture):
        if capture[i] == silent:
            i += 1
            continue
        if i - gap_start >= RATE // 10:
            gaps.append((gap_start, i))
        if capture[i] not in where:
            sys.exit(f"frame {i} ({capture[i].hex()}) was never played")
        name, k = where[capture[i]]
        source = played[name]
        while i < len(capture) and capture[i] != silent:
            if k >= len(source):
                sys.exit(f"frame {i}: past the end of {name}")
            got, p = capture[i], source[k]
            routing = "straight" if got == p else "swap" if got == swapped(p) else None
            if routing is None and jumps_allowed and got in where and where[got][0] == name:
                jumps += 1
                k = where[got][1]
                continue
            if routing is None:
                sys.exit(f"frame {i}: {got.hex()} is not frame {k} of {name} ({p.hex()})")
            last = stretches[-1] if stretches else None
            contiguous = last is not None and last[3] == i - 1
            if p[0:2] == p[2:4] and contiguous:  # both routings give this frame
                routing = last[1]
            if contiguous and last[0] == name and last[1] == routing:
                last[3] = i
            else:
                stretches.append([name, routing, i, i])
            i, k = i + 1, k + 1
        gap_start = i
    for name, routing, first, last in stretches:
        print(f"{name} {routing} {first}-{last} at {first / RATE:.2f} s")
    for first, last in gaps:
        print(f"silence {first}-{last - 1}: {(last - first) / RATE:.2f} s")
    if jumps:
        print(f"{jumps} jump(s) over frames lost")
    if max_jumps is not None and jumps > max_jumps:
        sys.exit(f"{jumps} jumps over frames lost, more than the {max_jumps} overruns")
    # Stretches broken only by a short silence (an xrun of the emulated guest) count as one.
    order = []
    for name, routing, _, _ in stretches:
        if not order or order[-1] != f"{name}:{routing}":
            order.append(f"{name}:{routing}")
    if expect is not None and order != expect:
        sys.exit(f"stretches {','.join(order)}, expected {','.join(expect)}")
    if gap_needed > 0:
        first = stretches[0][0]
        end_of_first = max(s[3] for s in stretches if s[0] == first)
        later = [s[2] for s in stretches if s[0] != first]
        if not later or (min(later) - end_of_first - 1) / RATE < gap_needed:
            sys.exit(f"no silence of {gap_needed} s between the files")

if __name__ == "__main__":
    main(sys.argv)
