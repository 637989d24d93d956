#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks a capture of the PipeWire tests: every frame after the leading silence is the
binding's routing of the tests' source (seed 11; output 0 = channel 3, output 1 = channel 0 at
-6.0 dB), from whichever source frame the capture began at, in the source's order; stretches
that a late graph dropped or filled with silence are allowed. wav-f32-24: the source ran
S24_3LE (its 24-bit samples, the word's low 24 bits), each recorded sample a 24-bit value.
Usage: check_capture.py FILE wav-f32|wav-f32-24|raw-s16 WHAT"""
import struct
import sys

M = (1 << 64) - 1


def word(seed, frame, channel):
    z = ((frame << 6 | channel) + (seed << 40) + 0x9E3779B97F4A7C15) & M
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return (z ^ (z >> 31)) & 0xFFFFFFFF


BITS = 16


def sample(frame, channel):
    w = word(11, frame, channel) & ((1 << BITS) - 1)
    return w - (1 << BITS) if w >= 1 << (BITS - 1) else w


def scaled(x):  # -6.0 dB: the gain table's multiplier, floor(x * m / 65536)
    return (x * 32845) >> 16


def routed_frame(source):
    return (sample(source, 3), scaled(sample(source, 0)))


# How far a gap may reach, and the frames that must follow one in a row.
GAP_FRAMES = 10 * 48000
MIN_RUN = 256


def source_of(frame, after, limit):
    """The first source frame from `after` on (within `limit`) routed to `frame`."""
    return next((s for s in range(after, after + limit) if sample(s, 3) == frame[0] and
                 scaled(sample(s, 0)) == frame[1]), None)


def samples(path, kind):
    data = open(path, "rb").read()
    if kind == "raw-s16":
        return list(struct.unpack_from("<%dh" % (len(data) // 2), data))
    # 32-bit float (x / 2^(BITS-1) exactly for every x of BITS bits) in the WAV file's data chunk.
    at = 12
    while data[at:at + 4] != b"data":
        at += 8 + struct.unpack_from("<I", data, at + 4)[0]
    size = struct.unpack_from("<I", data, at + 4)[0]
    floats = struct.unpack_from("<%df" % (size // 4), data, at + 8)
    scale = 1 << (BITS - 1)
    values = [round(x * scale) for x in floats]
    if any(a != x * scale for a, x in zip(values, floats)):
        sys.exit("a sample is no %d-bit value: the path through PipeWire is not exact" % BITS)
    return values


def main():
    global BITS
    path, kind, what = sys.argv[1:4]
    if kind == "wav-f32-24":
        BITS = 24
    values = samples(path, kind)
    frames = [(values[i], values[i + 1]) for i in range(0, len(values) - 1, 2)]
    # Linked by hand, one channel may start a few frames before the other.
    started = (lambda f: 0 not in f) if kind == "wav-f32-24" else (lambda f: f != (0, 0))
    first = next((k for k, f in enumerate(frames) if started(f)), None)
    if first is None or len(frames) - first < 24000:
        sys.exit("%s: %d frames, %s after the silence" %
                 (what, len(frames), 0 if first is None else len(frames) - first))
    # The source frame of the first one recorded: its two samples give it away.
    source = source_of(frames[first], 0, 2000000)
    if source is None:
        sys.exit("%s: first frame %s is no frame of the binding's routing" % (what, frames[first]))
    # A graph that falls behind (a loaded machine) drops whole stretches of the stream, or
    # fills them with silence: after such a gap the frames go on from a later source frame,
    # and at least MIN_RUN of them in a row must follow before the next gap.
    k, run, gaps, routed = first, 0, 0, 0
    while k < len(frames):
        want = routed_frame(source)
        if frames[k] == want:
            k, source, run, routed = k + 1, source + 1, run + 1, routed + 1
            continue
        if run < MIN_RUN:
            sys.exit("%s: frame %d is %s instead of %s, %d frames after a gap" %
                     (what, k - first, frames[k], want, run))
        gap_start = k
        while k < len(frames) and frames[k] == (0, 0):
            k += 1
        if k == len(frames):
            break
        later = source_of(frames[k], source, GAP_FRAMES)
        if later is None:
            sys.exit("%s: frame %d is %s: neither %s, the routing's next frame, nor one of the %d "
                     "after it" % (what, k - first, frames[k], want, GAP_FRAMES))
        gaps += 1
        run = 0
        print("%s: a gap at frame %d: %d silent frames, %d source frames dropped" %
              (what, gap_start - first, k - gap_start, later - source))
        source = later
    if routed < 24000:
        sys.exit("%s: only %d frames of the binding's routing" % (what, routed))
    print("%s: %d frames, all the binding's routing (%d gaps)" % (what, routed, gaps))


main()
