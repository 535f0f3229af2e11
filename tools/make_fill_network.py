#!/usr/bin/python3
"""Writes zorvane's own inpainting network, a classical fill as an ONNX graph.

Run with Debian's /usr/bin/python3 (python3-onnx, numpy; opset 13):

  make_fill_network.py OUT.onnx             write the network
  make_fill_network.py --if-ours OUT.onnx   write it only when OUT.onnx is absent or
                                            an older output of this script; a file
                                            from anywhere else is left alone

The graph takes "image" (1,3,512,512) in [0, 1] and "mask" (1,1,512,512), in that
order, and returns "output" (1,3,512,512) on the 0..255 scale. Pixels whose mask
is below one half come out as image x 255 exactly; the others are filled from
their surroundings:

  1. pull: the known pixels (premultiplied by their weight) and the weights are
     averaged down a pyramid from 512 to 1;
  2. push: from the coarsest level up, each level keeps its own average wherever
     it saw any known pixel and takes the upsampled coarser level elsewhere;
  3. at the coarser levels a few masked Jacobi steps of the Laplace equation
     (3x3 mean over the neighbours inside the picture) smooth away the block
     structure, with the known pixels held fixed;
  4. at a quarter of the resolution, each hole pixel is also interpolated along four
     lines through it, between the nearest known pixels on either side (found
     by doubling shifts); a line counts by how well its two ends agree and by
     its shortness, so an edge or a stripe that crosses a thin hole is carried
     across it instead of being smeared. Each end is first continued into the
     hole, for up to two steps, along the slope of the known pixels behind
     it, so that shading that bends across a band is carried on rather than
     cut to a straight chord; the continuation fades where the step behind
     the end differs from the one before it (an edge next to the end, not a
     ramp), and the ends agree by the continued colours. The smooth fill of
     step 3 stays as a faint alternative where no line finds two matching
     ends.
  5. texture: on a quarter of the resolution, every cell of 8 x 8 pixels
     weighs a fixed set of candidate offsets (vertical and horizontal shifts
     of 8 to 64 pixels, what a band of text leaves known above, below and
     beside it). A candidate's score compares the known cells around the cell
     with the known cells around the cell moved by the offset: the window's
     detail energy less the copy's squared error, over the energy (a
     correlation, lowered by any difference in mean grey; faint detail and
     few pairs shrink it towards zero). The best offset whose place is all
     known is copied, pixel for pixel at full size, over the smooth fill,
     weighted by how far its score rises above MIN_CORRELATION. Deep inside
     a hole, where the window sees nothing known, the smooth fill stays.

Everything is static-shaped and loop-free. The output is deterministic and the
file is byte-identical from run to run; it carries the metadata entry
"zorvane.generator" = GENERATOR_VERSION, which --if-ours uses to recognise it;
a copy of ours that differs from what this script writes now is replaced.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
SIDE = 512
META_KEY = "zorvane.generator"
# Recorded in the file beside the marker; bump it whenever the graph changes.
GENERATOR_VERSION = "6"

# Smoothing steps per level, finest (512) first. The push step leaves each level
# nearly right, so the cheap coarse levels get the work. Below the line level
# (step 4) none: smoothing there blurs the edges the lines carried across, and
# the bilinear upsampling is enough.
ITERATIONS = [0, 0, 16, 16, 8, 4, 2, 2, 2, 0]
EPS = 1e-6
# Step 4: the lines (dy, dx) through a hole pixel, the doubling shifts per ray
# (reach 2^LINE_STEPS - 1 steps), how far apart (rms grey levels) two ends may be
# and still count, and the weight of the smooth fill beside the lines.
LINES = [(0, 1), (1, 0), (1, 1), (1, -1)]
LINE_STEPS = 5
# The level (0: 512, 1: 256, ...) the lines are drawn on: a quarter of the
# side measured as good as a half (ends average their blocks' known pixels)
# at a quarter of the cost.
LINE_LEVEL = 2
# A loose tolerance measured best: a stricter one leaves the lines to the
# smooth fill across strong gradients, a looser one mixes lines that end on
# different objects.
LINE_SIGMA = 40.0
LINE_SMOOTH_WEIGHT = 1e-3
# Each end's colour is continued into the hole by its slope (the step behind
# the end), for at most SLOPE_REACH steps, weighted by how little that step
# differs from the one behind it: exp(-(rms difference / SLOPE_BEND)^2).
# Measured best: two steps (one or three-four leave more text behind); a bend
# tolerance of 16 keeps a sharp edge beside an end from being continued as a
# ramp, which from about 30 up blurs an edge that crosses a thin hole.
SLOPE_REACH = 2.0
SLOPE_BEND = 16.0
# Step 5: the texture copy. Places are compared on the level TEXTURE_LEVEL (a
# unit there is 2^TEXTURE_LEVEL pixels) by their grey level and its detail
# above the level DETAIL_LEVEL, decided on cells of CELL units, over a window
# of MATCH_RADIUS cells each way. The offsets, in units, are vertical (SHIFTS)
# and horizontal (ACROSS) shifts, both ways.
TEXTURE_LEVEL = 2
CELL = 2
DETAIL_LEVEL = 4
# A wide window (12 cells, 96 pixels each way) judges a place by more of its
# surroundings and costs next to nothing on the coarse grid.
MATCH_RADIUS = 12
SHIFTS = [2, 4, 6, 8, 12, 16]
ACROSS = [2, 4, 8, 12]
# The copy moves runs of this many pixels along a row, which every horizontal
# offset is a multiple of.
RUN = 8
# A correlation seen on this many known cells counts half.
MATCH_MIN_CELLS = 8
# Detail below this (rms grey levels per channel) is noise, not texture: it
# damps the correlation of faint detail towards zero.
DETAIL_NOISE = 2.5
# Below this correlation the copy is no better a guess than the smooth fill;
# the copy's weight rises linearly from there to one at full correlation.
MIN_CORRELATION = 0.3
# Our output is small; anything much larger is somebody else's network.
OURS_MAX_BYTES = 4 << 20


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, hint, value, dtype=np.float32):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def op(self, op_type, inputs, hint=None, **attrs):
        out = self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out


def smooth(g, f):
    # 3x3 mean over the neighbours inside the picture: a damped Jacobi step
    # that needs no border correction and runs faster than a depthwise Conv
    return g.op("AveragePool", [f], "nb", kernel_shape=[3, 3], strides=[1, 1],
                pads=[1, 1, 1, 1], count_include_pad=0)


def shifted(g, x, n, dy, dx, outside=None):
    """x moved by (dy, dx) pixels on an n x n grid: out[y, x] = x[y - dy, x - dx],
    `outside` (a constant's name; zero when None) where that falls outside.
    One Pad with negative ends: it pads one side and crops the other."""
    pads = g.const("pads", [0, 0, dy, dx, 0, 0, -dy, -dx], np.int64)
    return g.op("Pad", [x, pads] + ([outside] if outside else []), "shift")


def nearest_distance(g, dist, far, n, dy, dx):
    """For every pixel, the distance to the nearest known pixel on the ray
    towards -(dy, dx); it stays `far` where the ray finds none. After the
    shift by s, every pixel whose nearest lies under 2s steps away holds it
    (the earlier shifts resolved all nearer ones)."""
    step = float(np.hypot(dy, dx))
    d = dist
    for k in range(LINE_STEPS):
        s = 1 << k
        sd = g.op("Add", [shifted(g, d, n, s * dy, s * dx, far),
                          g.const("reach", s * step)], "sd")
        d = g.op("Min", [sd, d], "d")
    return d


def fetch_end(g, fields, here, d, n, dy, dx):
    """`fields` (1, 6, n * n) at the pixel d away from each pixel towards
    -(dy, dx), as (1, 6, n, n); `here` holds each pixel's flat index y n + x.
    The distances are whole steps, so the end is fetched once instead of being
    carried along every shift (a gather of single values by index beats both a
    Gather, which copies value by value, and a channels-last layout, whose
    transposes cost more than they save). Where the ray found nothing the
    index is clamped into the picture; the line's weight is zero there."""
    step = float(np.hypot(dy, dx))
    back = g.op("Mul", [d, g.const("stride", float(dy * n + dx) / step)], "back")
    index = g.op("Clip", [g.op("Round", [g.op("Sub", [here, back], "end_f")], "end_r"),
                          g.const("first", 0.0), g.const("last", float(n * n - 1))], "end_c")
    index = g.op("Reshape", [index, g.const("flat", [1, 1, n * n], np.int64)], "end_flat")
    index = g.op("Expand", [g.op("Cast", [index], "end", to=TensorProto.INT64),
                            g.const("fields", [1, 6, n * n], np.int64)], "end6")
    got = g.op("GatherElements", [fields, index], "got", axis=2)
    return g.op("Reshape", [got, g.const("plane", [1, 6, n, n], np.int64)], "got")


def end_slopes(g, colour, known, n, dy, dx):
    """Per known pixel, the colour change of the step onto it towards +(dy, dx)
    and the negated one towards -(dy, dx), each faded where the step before it
    differs (an edge behind, not a ramp) and zero unless both pixels behind it
    are known. The two directions share their differences: D(p) = c(p) - c(p - u)
    gives D(p) forwards and -D(p + u) backwards."""
    step_diff = g.op("Sub", [colour, shifted(g, colour, n, dy, dx)], "step_diff")
    pair = g.op("Mul", [known, shifted(g, known, n, dy, dx)], "pair_known")
    bend = g.op("Sub", [step_diff, shifted(g, step_diff, n, dy, dx)], "bend")
    b2 = g.op("ReduceMean", [g.op("Mul", [bend, bend])], "b2", axes=[1], keepdims=1)
    ramp = g.op("Exp", [g.op("Mul", [b2, g.const("inv_bend2", -1.0 / (SLOPE_BEND * SLOPE_BEND))])],
                "ramp")
    ramp = g.op("Mul", [ramp, g.op("Mul", [pair, shifted(g, pair, n, dy, dx)])], "ramp")
    forwards = g.op("Mul", [step_diff, ramp], "forwards")
    backwards = g.op("Mul", [shifted(g, step_diff, n, -dy, -dx),
                             shifted(g, ramp, n, -2 * dy, -2 * dx)], "backwards")
    return forwards, backwards


def extend(g, end, d, step, sign):
    """The end's colour continued by sign x its slope (both in `end`, 3 + 3
    channels) over the d / step steps into the hole, at most SLOPE_REACH steps."""
    v, slope = g.name("v"), g.name("slope")
    g.nodes.append(helper.make_node("Split", [end, g.const("threes", [3, 3], np.int64)],
                                    [v, slope], axis=1))
    reach = g.op("Min", [g.op("Mul", [d, g.const("per_step", 1.0 / step)]),
                         g.const("max_reach", SLOPE_REACH)], "reach")
    e = g.op("Add" if sign > 0 else "Sub", [v, g.op("Mul", [slope, reach])], "ext")
    return g.op("Clip", [e, g.const("lo", 0.0), g.const("hi", 255.0)], "ext")


def line_fill(g, colour, known, n):
    """Sum of the line interpolations weighted by agreement and shortness, and
    the sum of weights, for an n x n level whose known pixels have `colour`."""
    far = g.const("far", 1e6)
    # known: distance 0; unknown, and past the picture's edge: far
    dist = g.op("Mul", [g.op("Sub", [g.const("one", 1.0), known]), far], "dist0")
    inv_sigma2 = g.const("inv_sigma2", -1.0 / (LINE_SIGMA * LINE_SIGMA))
    # every pixel's flat index, made in the graph rather than stored in the file
    here = g.op("Reshape", [g.op("Range", [g.const("r0", 0.0), g.const("r1", float(n * n)),
                                           g.const("r_step", 1.0)], "here"),
                            g.const("plane1", [1, 1, n, n], np.int64)], "here")
    num, den = None, None
    for dy, dx in LINES:
        step = float(np.hypot(dy, dx))
        slopes = end_slopes(g, colour, known, n, dy, dx)
        ends = []
        for (sy, sx), slope, sign in zip(((dy, dx), (-dy, -dx)), slopes, (1, -1)):
            # an end's colour and slope are fetched together
            fields = g.op("Reshape", [g.op("Concat", [colour, slope], "cs", axis=1),
                                      g.const("rows", [1, 6, n * n], np.int64)], "cs")
            d = nearest_distance(g, dist, far, n, sy, sx)
            ends.append((extend(g, fetch_end(g, fields, here, d, n, sy, sx), d, step, sign), d))
        (e1, d1), (e2, d2) = ends
        length = g.op("Add", [d1, d2], "length")
        # both ends found: the line is shorter than one far distance
        found = g.op("Cast", [g.op("Less", [length, far], "both")], "found", to=TensorProto.FLOAT)
        inv_len = g.op("Div", [found, g.op("Add", [length, g.const("eps", EPS)])], "inv_len")
        diff = g.op("Sub", [e1, e2], "diff")
        msd = g.op("ReduceMean", [g.op("Mul", [diff, diff])], "msd", axes=[1], keepdims=1)
        w = g.op("Mul", [g.op("Exp", [g.op("Mul", [msd, inv_sigma2])], "agree"), inv_len], "w")
        # (e1 d2 + e2 d1) / length is the line's interpolation
        value = g.op("Add", [g.op("Mul", [e1, d2]), g.op("Mul", [e2, d1])], "value")
        term = g.op("Mul", [value, g.op("Mul", [w, inv_len])], "term")
        num = term if num is None else g.op("Add", [num, term], "num")
        den = w if den is None else g.op("Add", [den, w], "den")
    return num, den


def offsets():
    """The candidate offsets (dy, dx) in units of the texture level."""
    out = [(d, 0) for d in SHIFTS] + [(-d, 0) for d in SHIFTS]
    out += [(0, d) for d in ACROSS] + [(0, -d) for d in ACROSS]
    assert all(dx * (1 << TEXTURE_LEVEL) % RUN == 0 for _, dx in out)
    return out


def box(g, x, r, stride=1):
    """Mean over the window of 2r + 1 cells each way (2r + 2 with a stride of
    two, centred between the two cells it reduces), zeros past the edges."""
    k = 2 * r + 1 if stride == 1 else 2 * r + 2
    x = g.op("AveragePool", [x], "boxh", kernel_shape=[1, k], strides=[1, stride],
             pads=[0, r, 0, r], count_include_pad=1)
    return g.op("AveragePool", [x], "boxv", kernel_shape=[k, 1], strides=[stride, 1],
                pads=[r, 0, r, 0], count_include_pad=1)


def pool(g, x, factor, hint):
    return g.op("AveragePool", [x], hint, kernel_shape=[factor, factor], strides=[factor, factor])


def views(g, x, n, cand):
    """x (1, C, n, n) seen from every candidate offset, stacked on the batch
    axis: out[o](p) = x(p + o), zero past the edges."""
    reach = max(SHIFTS + ACROSS)
    padded = g.op("Pad", [x, g.const("pads", [0, 0, reach, reach, 0, 0, reach, reach], np.int64)],
                  "padded")
    axes = g.const("axes", [2, 3], np.int64)
    out = []
    for dy, dx in cand:
        starts = g.const("starts", [reach + dy, reach + dx], np.int64)
        ends = g.const("ends", [reach + dy + n, reach + dx + n], np.int64)
        out.append(g.op("Slice", [padded, starts, ends, axes], "view"))
    return g.op("Concat", out, "views", axis=0)


LINEAR = dict(mode="linear", coordinate_transformation_mode="half_pixel")
NEAREST = dict(mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")


def match(g, coarse_fill, weight, cand):
    """Step 5, first half: per cell of CELL texture-level units, the index of
    the best candidate offset and the weight its copy gets (0 to 1).
    `coarse_fill` is the filled picture on the texture level."""
    n = SIDE >> TEXTURE_LEVEL
    halves = g.const("halves", [1, 1], np.int64)
    # the grey level and its detail above the coarse level, on the texture
    # level, for the cells whose pixels are all known (zero elsewhere)
    coarse = 1 << (DETAIL_LEVEL - TEXTURE_LEVEL)
    full = g.op("Cast", [g.op("Greater", [weight[TEXTURE_LEVEL], g.const("nearly_one", 1.0 - 1e-3)],
                              "full_b")], "full", to=TensorProto.FLOAT)
    grey = g.op("ReduceSum", [coarse_fill, g.const("colours", [1], np.int64)], "grey", keepdims=1)
    value = g.op("Mul", [grey, full], "value")
    low = g.op("Resize", [pool(g, grey, coarse, "vk"), "",
                          g.const("up_m", [1.0, 1.0, coarse, coarse])], "low", **LINEAR)
    detail = g.op("Mul", [g.op("Sub", [grey, low]), full], "detail")
    energy = g.op("Mul", [detail, detail], "energy")
    value_t, energy_t, full_t = (views(g, x, n, cand) for x in (value, energy, full))  # (k, 1, n, n)

    # Window means over the known pairs of the detail energy of both places
    # less the copy's squared error, and of that energy plus the noise floor,
    # decided on cells of CELL units. A cell deep inside a hole, whose window
    # sees nothing known, is left to the smooth fill.
    pair = g.op("Mul", [full, full_t], "pair")  # 0 or 1
    both = g.op("Add", [energy, energy_t], "both")
    miss = g.op("Sub", [value, value_t], "miss")
    agree = g.op("Mul", [pair, g.op("Sub", [both, g.op("Mul", [miss, miss])])], "agree")
    noise = g.const("noise", 2.0 * 3.0 * DETAIL_NOISE * DETAIL_NOISE)
    floor = g.op("Mul", [pair, g.op("Add", [both, noise])], "floor")
    if CELL > 1:
        agree, floor = pool(g, agree, CELL, "cell_agree"), pool(g, floor, CELL, "cell_floor")
    terms = g.op("Concat", [agree, floor], "terms", axis=1)
    sums = box(g, terms, MATCH_RADIUS)
    num, den = g.name("num"), g.name("den")
    g.nodes.append(helper.make_node("Split", [sums, halves], [num, den], axis=1))
    # (energy - error) / energy: for the detail alone, the correlation of the
    # two places, in [-1, 1]; lower by the copy's error in the mean grey;
    # shrunk towards zero for faint detail and where few pairs were seen (none:
    # zero); zero where p + o is not all known
    cells = (2 * MATCH_RADIUS + 1) ** 2
    prior = g.const("prior", MATCH_MIN_CELLS / cells * 2.0 * 3.0 * DETAIL_NOISE * DETAIL_NOISE)
    rho = g.op("Div", [num, g.op("Add", [den, prior])], "rho")
    if CELL > 1:
        full_t = g.op("Cast", [g.op("Greater", [pool(g, full_t, CELL, "src"),
                                                g.const("nearly_one", 1.0 - 1e-3)], "source_b")],
                      "source", to=TensorProto.FLOAT)
    source = full_t
    score = g.op("Mul", [rho, source], "score")
    best = g.op("ArgMax", [score], "best", axis=0, keepdims=1)  # (1, 1, n / CELL, n / CELL)
    gain = g.op("Div", [g.op("Sub", [g.op("ReduceMax", [score], "best_rho", axes=[0], keepdims=1),
                                     g.const("rho0", MIN_CORRELATION)]),
                        g.const("rho_span", 1.0 - MIN_CORRELATION)], "gain")
    return best, g.op("Clip", [gain, g.const("g0", 0.0), g.const("g1", 1.0)], "gain")


def texture(g, known_colour, up, coarse_fill, weight):
    """Step 5: the hole's content at full size: the smooth fill `up` with the
    known pixels of the best matching place copied over it where they match
    well enough."""
    unit = 1 << TEXTURE_LEVEL
    cand = offsets()
    best, gain = match(g, coarse_fill, weight, cand)
    # The copy moves runs of RUN pixels (the offsets are multiples of it): the
    # picture as (1, 3, runs, RUN), the chosen offset as a shift of the run's
    # index, none where the gain is zero, so that every index stays inside.
    runs = SIDE * SIDE // RUN
    flat = g.const("flat", [float(dy * unit * (SIDE // RUN) + dx * unit // RUN) for dy, dx in cand])
    shift = g.op("Mul", [g.op("Gather", [flat, best], "shift", axis=0),
                         g.op("Cast", [g.op("Greater", [gain, g.const("g0", 0.0)], "copies")],
                              "copies_f", to=TensorProto.FLOAT)], "shift")
    side = float(CELL * unit)  # pixels a cell's side
    shift = g.op("Resize", [shift, "", g.const("up_shift", [1.0, 1.0, side, side / RUN])],
                 "shift_runs", **NEAREST)
    index = g.op("Add", [g.op("Cast", [g.op("Reshape", [shift, g.const("runs", [runs], np.int64)])],
                              "shift_i", to=TensorProto.INT64),
                         g.op("Range", [g.const("r0", 0, np.int64), g.const("r1", runs, np.int64),
                                        g.const("r_step", 1, np.int64)], "run_index")], "index")
    source_runs = g.op("Reshape", [known_colour, g.const("f_runs", [1, 3, runs, RUN], np.int64)], "runs")
    copied = g.op("Reshape", [g.op("Gather", [source_runs, index], "copied", axis=2),
                              g.const("img_shape", [1, 3, SIDE, SIDE], np.int64)], "copied")
    gain0 = g.op("Resize", [gain, "", g.const("up_gain", [1.0, 1.0, side, side])], "gain0",
                 **NEAREST)
    # up + g (copied - up) with g in [0, 1] and both in 0..255 stays in
    # 0..255 however it rounds
    return g.op("Add", [up, g.op("Mul", [gain0, g.op("Sub", [copied, up])], "change")], "fill")


def build():
    g = Graph()
    levels = SIDE.bit_length()  # 512 -> 10 levels: 512, 256, ..., 1
    assert len(ITERATIONS) == levels

    one = g.const("one", 1.0)
    half = g.const("half", 0.5)
    eps = g.const("eps", EPS)
    grey_eps = g.const("grey_eps", 127.5 * EPS)
    below_255 = g.const("below_255", 254.99)
    c255 = g.const("c255", 255.0)
    zero = g.const("zero", 0.0)
    up_scales = g.const("up_scales", [1.0, 1.0, 2.0, 2.0])

    hole = g.op("Cast", [g.op("GreaterOrEqual", ["mask", half], "is_hole")], "hole",
                to=TensorProto.FLOAT)
    known = g.op("Sub", [one, hole], "known")

    # pull: premultiplied colour and weight per level
    # working on the 0..255 scale from the start saves a full-size product at the end
    image255 = g.op("Mul", ["image", c255], "image255")
    colour = [g.op("Mul", [image255, known], "c0")]
    weight = [known]
    for _ in range(1, levels):
        colour.append(g.op("AveragePool", [colour[-1]], "c", kernel_shape=[2, 2], strides=[2, 2]))
        weight.append(g.op("AveragePool", [weight[-1]], "w", kernel_shape=[2, 2], strides=[2, 2]))

    # coarsest level: the mean of all known pixels (mid-grey when there are none)
    top = levels - 1
    f = g.op("Div", [g.op("Add", [colour[top], grey_eps]), g.op("Add", [weight[top], eps])], "f")

    for lv in range(top - 1, -1, -1):
        n = SIDE >> lv
        up = g.op("Resize", [f, "", up_scales], "up", mode="linear",
                  coordinate_transformation_mode="half_pixel")
        if lv == 0:
            # weights are exactly 0 or 1 here, so known pixels come out as
            # image255 + 0 exactly; a product and a sum beat a broadcast Where
            up = texture(g, colour[0], up, coarse_fill, weight)
            f = g.op("Add", [colour[0], g.op("Mul", [hole, up])], "f")
            for _ in range(ITERATIONS[0]):
                f = g.op("Add", [colour[0], g.op("Mul", [hole, smooth(g, f)])], "f")
            break
        # a block that saw any known pixel keeps its own average; the others
        # take the coarser level and are smoothed with the seen ones held fixed
        seen = g.op("Expand", [g.op("Greater", [weight[lv], zero], "seen1"),
                               g.const("shape", [1, 3, n, n], np.int64)], "seen")
        mean = g.op("Div", [colour[lv], g.op("Max", [weight[lv], eps])], "mean")
        f = g.op("Where", [seen, mean, up], "f")
        for _ in range(ITERATIONS[lv]):
            f = g.op("Where", [seen, mean, smooth(g, f)], "f")
        if lv == LINE_LEVEL:
            seen_f = g.op("Cast", [g.op("Greater", [weight[lv], zero], "seen_l")], "seen_f",
                          to=TensorProto.FLOAT)
            num, den = line_fill(g, g.op("Mul", [mean, seen_f]), seen_f, n)
            wb = g.const("smooth_weight", LINE_SMOOTH_WEIGHT)
            lines = g.op("Div", [g.op("Add", [num, g.op("Mul", [f, wb])]), g.op("Add", [den, wb])],
                         "lines")
            f = g.op("Where", [seen, mean, lines], "f")
            # every step above mixes values of 0..255 with weights summing to
            # one, but rounding may overshoot by an ulp; clamping here, a
            # quarter of the full size, keeps the finest level's blend in range
            f = g.op("Clip", [f, zero, below_255], "f")
        if lv == TEXTURE_LEVEL:
            coarse_fill = f

    g.nodes.append(helper.make_node("Identity", [f], ["output"]))

    image = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, SIDE, SIDE])
    mask = helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, 1, SIDE, SIDE])
    output = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, SIDE, SIDE])
    graph = helper.make_graph(g.nodes, "zorvane_fill", [image, mask], [output], g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="zorvane", producer_version=GENERATOR_VERSION,
                              doc_string="Push-pull fill with masked Laplace smoothing and "
                                         "texture copied from the best matching offset; "
                                         "stands in for a learned inpainting network.")
    model.ir_version = 7
    helper.set_model_props(model, {META_KEY: GENERATOR_VERSION})
    onnx.checker.check_model(model)
    return model


def generator_version(path):
    """The generator version recorded in the file, or None when it is not ours."""
    try:
        if os.path.getsize(path) > OURS_MAX_BYTES:
            return None
        model = onnx.load(path)
    except Exception:
        return None
    for prop in model.metadata_props:
        if prop.key == META_KEY:
            return prop.value
    return None


def write(model, path):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as fh:
            fh.write(model.SerializeToString())
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("out", help="where to write the network")
    p.add_argument("--if-ours", action="store_true",
                   help="leave an existing file alone unless it is an older copy of ours")
    opts = p.parse_args(argv)

    model = build()
    if opts.if_ours and os.path.lexists(opts.out):
        # a link is something a user put there, whatever it points to
        plain = os.path.isfile(opts.out) and not os.path.islink(opts.out)
        found = generator_version(opts.out) if plain else None
        if found is None:
            print(f"[fill] leaving {opts.out} alone: not written by this generator")
            return 0
        with open(opts.out, "rb") as fh:
            if fh.read() == model.SerializeToString():
                return 0
    write(model, opts.out)
    if opts.if_ours:
        print(f"[fill] wrote {opts.out} (generator {GENERATOR_VERSION})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
