#!/usr/bin/python3
"""Writes the small ONNX networks that the tests load, into the folder given.

Run with Debian's /usr/bin/python3 (python3-onnx, opset 13). Each network is
tiny and its output is a known function of its input, so a test can choose
what the library sees:

  det_red.onnx        (1,3,H,W) -> (1,1,H,W): the red plane mapped back to 0..1,
                      so a test draws the probability map by painting red
  det_half.onnx       as det_red, then 2x2 average pooling: (1,1,H/2,W/2)
  det_rank1.onnx      the red plane flattened: rank 1, H*W values
  det_rank3.onnx      the red plane as (1,H,W)
  det_rank5.onnx      the red plane as (1,1,1,H,W)
  det_big.onnx        (1,2,H,W): more values than the caller's buffer
  det_u8.onnx         as det_red, but bytes: a quarter of the data the shape claims as floats
  det_wide.onnx       as det_red, stretched to -2..2 (red 0 -> -2, red 255 -> 2)
  five_inputs.onnx    five inputs          five_outputs.onnx  five outputs
  long_name.onnx      an input whose name is 300 bytes long
  lama_color.onnx     inpainting contract, paints the colour (10, 200, 30)
  lama_identity.onnx  inpainting contract, returns the image unchanged (x 255)
  lama_small.onnx     inpainting contract but a (1,3,256,256) output
  lama_rank3_small    inpainting contract but a (3,256,256) output
  lama_invert.onnx    inpainting contract, returns the negative 255 - image x 255
  lama_mix.onnx       inpainting contract, 255 - image x 255 + mask x 40 - 0.25:
                      uses both inputs and leaves 0..255 at both ends
  lama_bright_fails.onnx  paints (10, 200, 30), but its output becomes
                      (1,3,256,1024) when any image value exceeds 0.9
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def save(path, nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="zorvane-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def det_input(name="x"):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, "H", "W"])


def out(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def red_plane_nodes(src="x", dst="red01"):
    # x = (r/255 - 0.5) * 2  ->  r/255 = x * 0.5 + 0.5
    return [
        helper.make_node("Slice", [src, "s0", "s1", "s_axis"], ["red"]),
        helper.make_node("Mul", ["red", "half"], ["red_h"]),
        helper.make_node("Add", ["red_h", "half"], [dst]),
    ], [const("s0", [0], np.int64), const("s1", [1], np.int64), const("s_axis", [1], np.int64),
        const("half", 0.5)]


def detectors(d):
    nodes, inits = red_plane_nodes(dst="y")
    save(f"{d}/det_red.onnx", nodes, [det_input()], [out("y", [1, 1, "H", "W"])], inits)

    nodes, inits = red_plane_nodes()
    nodes.append(helper.make_node("AveragePool", ["red01"], ["y"], kernel_shape=[2, 2], strides=[2, 2]))
    save(f"{d}/det_half.onnx", nodes, [det_input()], [out("y", [1, 1, "h", "w"])], inits)

    ranks = {"rank1": ["n"], "rank3": [1, "H", "W"], "rank5": [1, 1, 1, "H", "W"]}
    for name, shape in (("rank1", [-1]), ("rank3", None), ("rank5", None)):
        nodes, inits = red_plane_nodes()
        if name == "rank3":
            nodes.append(helper.make_node("Squeeze", ["red01", "sq_axes"], ["y"]))
            inits.append(const("sq_axes", [1], np.int64))
        elif name == "rank5":
            nodes.append(helper.make_node("Unsqueeze", ["red01", "sq_axes"], ["y"]))
            inits.append(const("sq_axes", [1], np.int64))
        else:
            nodes.append(helper.make_node("Reshape", ["red01", "shape"], ["y"]))
            inits.append(const("shape", shape, np.int64))
        save(f"{d}/det_{name}.onnx", nodes, [det_input()], [out("y", ranks[name])], inits)

    nodes, inits = red_plane_nodes()
    nodes.append(helper.make_node("Cast", ["red01"], ["y"], to=TensorProto.UINT8))
    save(f"{d}/det_u8.onnx", nodes, [det_input()],
         [helper.make_tensor_value_info("y", TensorProto.UINT8, [1, 1, "H", "W"])], inits)

    nodes, inits = red_plane_nodes()
    nodes.append(helper.make_node("Concat", ["red01", "red01"], ["y"], axis=1))
    save(f"{d}/det_big.onnx", nodes, [det_input()], [out("y", [1, 2, "H", "W"])], inits)

    # red01 * 4 - 2: values from -2 to 2, for the clamping of the map
    nodes, inits = red_plane_nodes()
    nodes += [helper.make_node("Mul", ["red01", "four"], ["red4"]),
              helper.make_node("Sub", ["red4", "two"], ["y"])]
    inits += [const("four", 4.0), const("two", 2.0)]
    save(f"{d}/det_wide.onnx", nodes, [det_input()], [out("y", [1, 1, "H", "W"])], inits)


def counts(d):
    ins = [helper.make_tensor_value_info(f"in{i}", TensorProto.FLOAT, [1]) for i in range(5)]
    nodes = [helper.make_node("Sum", [f"in{i}" for i in range(5)], ["y"])]
    save(f"{d}/five_inputs.onnx", nodes, ins, [out("y", [1])])

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])
    nodes = [helper.make_node("Identity", ["x"], [f"y{i}"]) for i in range(5)]
    save(f"{d}/five_outputs.onnx", nodes, [x], [out(f"y{i}", [1]) for i in range(5)])

    long = "n" * 300
    x = helper.make_tensor_value_info(long, TensorProto.FLOAT, [1, 1, 1, 4])
    save(f"{d}/long_name.onnx", [helper.make_node("Identity", [long], ["y"])], [x],
         [out("y", [1, 1, 1, 4])])


def inpainters(d):
    image = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 512, 512])
    mask = helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, 1, 512, 512])

    def contract(name, tail, inits, shape=(1, 3, 512, 512)):
        # image * 255 (+ mask * 0 so that both inputs are consumed), then `tail`
        nodes = [
            helper.make_node("Mul", ["image", "c255"], ["img255"]),
            helper.make_node("Mul", ["mask", "zero"], ["mask0"]),
            helper.make_node("Add", ["img255", "mask0"], ["base"]),
        ] + tail
        save(f"{d}/{name}.onnx", nodes, [image, mask], [out("output", list(shape))],
             [const("c255", 255.0), const("zero", 0.0)] + inits)

    contract("lama_color", [helper.make_node("Mul", ["base", "zero"], ["b0"]),
                            helper.make_node("Add", ["b0", "color"], ["output"])],
             [const("color", np.array([10, 200, 30]).reshape(1, 3, 1, 1))])
    contract("lama_identity", [helper.make_node("Identity", ["base"], ["output"])], [])
    contract("lama_small", [helper.make_node("AveragePool", ["base"], ["output"],
                                             kernel_shape=[2, 2], strides=[2, 2])],
             [], shape=(1, 3, 256, 256))
    # rank 3 and a quarter of the values: the preset shape would claim them all
    contract("lama_rank3_small", [
        helper.make_node("AveragePool", ["base"], ["pooled"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Squeeze", ["pooled", "axis0"], ["output"])],
        [const("axis0", [0], np.int64)], shape=(3, 256, 256))
    contract("lama_invert", [helper.make_node("Sub", ["c255", "base"], ["output"])], [])
    contract("lama_mix", [helper.make_node("Sub", ["c255", "img255"], ["neg"]),
                          helper.make_node("Mul", ["mask", "forty"], ["m40"]),
                          helper.make_node("Add", ["neg", "m40"], ["sum"]),
                          helper.make_node("Sub", ["sum", "quarter"], ["output"])],
             [const("forty", 40.0), const("quarter", 0.25)])

    # The output shape follows the data: s = any(image > 0.9) as 0/1, then the
    # painted colour reshaped to (1, 3, 512 - 256 s, 512 + 512 s).
    contract("lama_bright_fails", [
        helper.make_node("ReduceMax", ["image"], ["peak"], keepdims=0),
        helper.make_node("Greater", ["peak", "bright"], ["is_bright"]),
        helper.make_node("Cast", ["is_bright"], ["s"], to=TensorProto.INT64),
        helper.make_node("Mul", ["s", "shape_step"], ["step"]),
        helper.make_node("Add", ["shape_base", "step"], ["shape"]),
        helper.make_node("Mul", ["base", "zero"], ["b0"]),
        helper.make_node("Add", ["b0", "color"], ["painted"]),
        helper.make_node("Reshape", ["painted", "shape"], ["output"]),
    ], [const("bright", 0.9), const("color", np.array([10, 200, 30]).reshape(1, 3, 1, 1)),
        const("shape_base", [1, 3, 512, 512], np.int64),
        const("shape_step", [0, 0, -256, 512], np.int64)],
        shape=(1, 3, "h", "w"))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_networks.py OUTDIR")
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    detectors(d)
    counts(d)
    inpainters(d)


if __name__ == "__main__":
    main()
