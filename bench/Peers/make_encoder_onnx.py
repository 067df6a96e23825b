#!/usr/bin/python3
"""Writes the encoder of one of our Parakeet model folders (config.json and model.safetensors
in the published layout, as parakeet_bench generates them) as ONNX with the same weights, in
two forms: float32, and int8 the way ONNX Runtime's dynamic quantization leaves a graph
(DynamicQuantizeLinear, MatMulInteger with symmetric per-channel int8 weights, the two
scales multiplied back in float, then the bias). The weights go to an external data file
beside each graph, since the float graph is past protobuf's 2 GB.

    make_encoder_onnx.py MODEL_FOLDER OUT_FOLDER [--layers N] [--only int8|float32]

The graph computes what our encoder (src/Inference/Parakeet) computes: features
[1, frames, mels] -> three 3x3 stride-2 convolutions over time x frequency (the first full
with ReLU, then depthwise + pointwise + ReLU) -> channel-major flattening -> linear to d_model
-> x sqrt(d_model); then conformer blocks of half feed-forward (SiLU), relative-position
self-attention (biases u and v, the Transformer-XL shift), convolution module (pointwise to
2 d_model, GLU, depthwise over time with the batch norm folded in, SiLU, pointwise) and a
second half feed-forward, each behind a layer norm, and a closing layer norm. The layers that
run int8 are those that run int8 in ours: every linear layer of the blocks and the
subsampling's output projection; the subsampling's convolutions and the depthwise
convolution stay float in both.
"""

import argparse
import json
import math
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

OPSET = 17  # LayerNormalization


def read_safetensors(path):
    """Name -> read-only array mapped from the file."""
    with open(path, "rb") as f:
        (size,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(size))
    base = 8 + size
    dtypes = {"F32": np.float32, "I32": np.int32, "I8": np.int8}
    mapped = np.memmap(path, dtype=np.uint8, mode="r")
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        start, end = entry["data_offsets"]
        tensors[name] = mapped[base + start:base + end].view(dtypes[entry["dtype"]]).reshape(entry["shape"])
    return tensors


class Graph:
    def __init__(self, data_path, int8, weights):
        self.nodes, self.initializers = [], []
        self.data_path = data_path
        self.data = open(data_path, "wb")
        self.int8 = int8
        self.W = weights
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def constant(self, base, array):
        """An initializer; all but the small ones go to the external data file."""
        array = np.require(array, requirements="C")  # keeps 0-d scalars 0-d
        name = self.name(base)
        tensor = TensorProto()
        tensor.name = name
        tensor.data_type = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[array.dtype]
        tensor.dims.extend(array.shape)
        raw = array.tobytes()
        if len(raw) < 4096:
            tensor.raw_data = raw
        else:
            offset = self.data.tell()
            pad = (-offset) % 64
            self.data.write(b"\0" * pad)
            offset += pad
            self.data.write(raw)
            tensor.data_location = TensorProto.EXTERNAL
            for key, value in (("location", os.path.basename(self.data_path)), ("offset", str(offset)),
                               ("length", str(len(raw)))):
                entry = tensor.external_data.add()
                entry.key, entry.value = key, value
        self.initializers.append(tensor)
        return name

    def ints(self, base, values):
        return self.constant(base, np.array(values, dtype=np.int64))

    def scalar(self, base, value):
        return self.constant(base, np.array(value, dtype=np.float32))

    def op(self, kind, inputs, outputs=1, **attributes):
        names = [self.name(kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, names, **attributes))
        return names[0] if outputs == 1 else names

    def weight(self, name):
        return np.asarray(self.W[name], dtype=np.float32)

    def linear(self, x, name, bias=True, quantized=True):
        """x @ W^T + b for our layer `name` (W [outputs, inputs], or [outputs, 1, inputs] for a
        pointwise convolution)."""
        w = self.weight(name + ".weight")
        w = w.reshape(w.shape[0], -1)
        if quantized and self.int8:
            # Symmetric per-output-channel int8 with zero points of zero, as
            # quantize_dynamic(per_channel=True, weight_type=QInt8) writes it; the same
            # rounding as our own weights.
            scale = np.abs(w).max(axis=1) / 127.0
            scale[scale == 0] = 1.0
            q = np.clip(np.rint(w / scale[:, None]), -127, 127).astype(np.int8)
            xq, xs, xz = self.op("DynamicQuantizeLinear", [x], outputs=3)
            y = self.op("MatMulInteger", [xq, self.constant("w_q8", q.T), xz,
                                          self.constant("w_zero", np.zeros(w.shape[0], dtype=np.int8))])
            y = self.op("Cast", [y], to=TensorProto.FLOAT)
            y = self.op("Mul", [y, self.op("Mul", [xs, self.constant("w_scale", scale.astype(np.float32))])])
        else:
            y = self.op("MatMul", [x, self.constant("w", np.ascontiguousarray(w.T))])
        if bias and name + ".bias" in self.W:
            y = self.op("Add", [y, self.constant("b", self.weight(name + ".bias"))])
        return y

    def layer_norm(self, x, name):
        return self.op("LayerNormalization", [x, self.constant("ln_w", self.weight(name + ".weight")),
                                              self.constant("ln_b", self.weight(name + ".bias"))],
                       axis=-1, epsilon=1e-5)

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])


def channels_first(w):
    """Our channels-last kernels (O, kH, kW, I) or (O, k, I) in ONNX's (O, I, kH, kW) / (O, I, k)."""
    return np.ascontiguousarray(np.transpose(w, (0, 3, 1, 2)) if w.ndim == 4 else np.transpose(w, (0, 2, 1)))


def subsampling(g, features, config):
    steps = int(round(math.log2(config["subsampling_factor"])))
    x = g.op("Unsqueeze", [features, g.ints("axis", [1])])  # [1, 1, T, F]: time x frequency

    def conv(x, name, stride, pad, group=1):
        w = channels_first(g.weight(name + ".weight"))
        return g.op("Conv", [x, g.constant("conv_w", w), g.constant("conv_b", g.weight(name + ".bias"))],
                    kernel_shape=list(w.shape[2:]), strides=[stride, stride], pads=[pad] * 4, group=group)

    x = g.op("Relu", [conv(x, "encoder.pre_encode.conv.0", 2, 1)])
    channels = g.W["encoder.pre_encode.conv.0.weight"].shape[0]
    for s in range(1, steps):
        x = conv(x, f"encoder.pre_encode.conv.{3 * s - 1}", 2, 1, group=channels)
        x = g.op("Relu", [conv(x, f"encoder.pre_encode.conv.{3 * s}", 1, 0)])
    flat = g.W["encoder.pre_encode.out.weight"].shape[1]
    x = g.op("Transpose", [x], perm=[0, 2, 1, 3])  # [1, T', C, F']: channel-major per frame
    x = g.op("Reshape", [x, g.ints("shape", [1, -1, flat])])
    return g.linear(x, "encoder.pre_encode.out")


def relative_positions(g, x, d):
    """Sinusoidal encodings of positions T-1 down to -(T-1): [1, 2T-1, d]."""
    frames = g.op("Gather", [g.op("Shape", [x]), g.ints("index", 1)], axis=0)
    start = g.op("Cast", [g.op("Sub", [frames, g.ints("one", 1)])], to=TensorProto.FLOAT)
    limit = g.op("Cast", [g.op("Neg", [frames])], to=TensorProto.FLOAT)
    positions = g.op("Range", [start, limit, g.scalar("step", -1.0)])
    positions = g.op("Unsqueeze", [positions, g.ints("axis", [1])])  # [2T-1, 1]
    rates = np.exp(-np.arange(0, d, 2, dtype=np.float64) * math.log(10000.0) / d).astype(np.float32)
    angles = g.op("Mul", [positions, g.constant("rates", rates[None, :])])  # [2T-1, d/2]
    sines = g.op("Unsqueeze", [g.op("Sin", [angles]), g.ints("axis", [2])])
    cosines = g.op("Unsqueeze", [g.op("Cos", [angles]), g.ints("axis", [2])])
    pe = g.op("Concat", [sines, cosines], axis=2)  # sin and cos interleaved
    return g.op("Reshape", [pe, g.ints("shape", [1, -1, d])]), frames


def self_attention(g, x, pe, frames, p, d, heads):
    dk = d // heads
    a = p + "self_attn."

    def split(t):  # [1, n, d] -> [1, H, n, dk]
        return g.op("Transpose", [g.op("Reshape", [t, g.ints("shape", [1, -1, heads, dk])])], perm=[0, 2, 1, 3])

    q = g.op("Reshape", [g.linear(x, a + "linear_q"), g.ints("shape", [1, -1, heads, dk])])
    k = split(g.linear(x, a + "linear_k"))
    v = split(g.linear(x, a + "linear_v"))
    pos = split(g.linear(pe, a + "linear_pos", bias=False))
    qu = g.op("Transpose", [g.op("Add", [q, g.constant("pos_bias_u", g.weight(a + "pos_bias_u"))])], perm=[0, 2, 1, 3])
    qv = g.op("Transpose", [g.op("Add", [q, g.constant("pos_bias_v", g.weight(a + "pos_bias_v"))])], perm=[0, 2, 1, 3])
    ac = g.op("MatMul", [qu, g.op("Transpose", [k], perm=[0, 1, 3, 2])])  # [1, H, T, T]
    bd = g.op("MatMul", [qv, g.op("Transpose", [pos], perm=[0, 1, 3, 2])])  # [1, H, T, 2T-1]
    # The relative shift: one column of zeros in front, viewed as [2T, T], the first row
    # dropped, viewed back as [T, 2T-1], and the first T columns kept.
    bd = g.op("Pad", [bd, g.ints("pads", [0, 0, 0, 1, 0, 0, 0, 0])])
    t1 = g.op("Unsqueeze", [frames, g.ints("axis", [0])])
    bd = g.op("Reshape", [bd, g.op("Concat", [g.ints("lead", [1, heads, -1]), t1], axis=0)])
    bd = g.op("Slice", [bd, g.ints("start", [1]), g.ints("end", [2**62]), g.ints("axis", [2])])
    span = g.op("Sub", [g.op("Mul", [t1, g.ints("two", [2])]), g.ints("one", [1])])
    bd = g.op("Reshape", [bd, g.op("Concat", [g.ints("lead", [1, heads]), t1, span], axis=0)])
    bd = g.op("Slice", [bd, g.ints("start", [0]), t1, g.ints("axis", [3])])
    scores = g.op("Mul", [g.op("Add", [ac, bd]), g.scalar("scale", 1 / math.sqrt(dk))])
    context = g.op("Transpose", [g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])], perm=[0, 2, 1, 3])
    context = g.op("Reshape", [context, g.ints("shape", [1, -1, d])])
    return g.linear(context, a + "linear_out")


def convolution(g, x, p, d):
    c = p + "conv."
    value, gate = g.op("Split", [g.linear(x, c + "pointwise_conv1"), g.ints("split", [d, d])], outputs=2, axis=-1)
    glu = g.op("Mul", [value, g.op("Sigmoid", [gate])])
    # The batch norm folded into the depthwise weights and bias, as our loader folds it.
    weight = channels_first(g.weight(c + "depthwise_conv.weight"))  # [d, 1, k]
    bias = g.weight(c + "depthwise_conv.bias") if c + "depthwise_conv.bias" in g.W else np.zeros(d, np.float32)
    factor = g.weight(c + "batch_norm.weight") / np.sqrt(g.weight(c + "batch_norm.running_var") + 1e-5)
    weight = (weight * factor[:, None, None]).astype(np.float32)
    bias = ((bias - g.weight(c + "batch_norm.running_mean")) * factor + g.weight(c + "batch_norm.bias")).astype(np.float32)
    kernel = weight.shape[2]
    y = g.op("Transpose", [glu], perm=[0, 2, 1])  # [1, d, T]
    y = g.op("Conv", [y, g.constant("dw_w", weight), g.constant("dw_b", bias)], kernel_shape=[kernel],
             pads=[(kernel - 1) // 2] * 2, group=d)
    y = g.op("Transpose", [g.silu(y)], perm=[0, 2, 1])
    return g.linear(y, c + "pointwise_conv2")


def feed_forward(g, x, p, which):
    h = g.silu(g.linear(g.layer_norm(x, p + "norm_" + which), p + which + ".linear1"))
    h = g.linear(h, p + which + ".linear2")
    return g.op("Add", [x, g.op("Mul", [h, g.scalar("half", 0.5)])])


def write(model_folder, folder, int8, layers):
    config = json.load(open(os.path.join(model_folder, "config.json")))["encoder"]
    d, heads, mels = config["d_model"], config["n_heads"], config["feat_in"]
    layers = config["n_layers"] if layers is None else min(layers, config["n_layers"])
    kind = "int8" if int8 else "float32"
    path = os.path.join(folder, f"encoder-{kind}.onnx")
    g = Graph(path + ".data", int8, read_safetensors(os.path.join(model_folder, "model.safetensors")))
    x = subsampling(g, "features", config)
    if config.get("xscaling", True):
        x = g.op("Mul", [x, g.scalar("xscale", math.sqrt(d))])
    pe, frames = relative_positions(g, x, d)
    for layer in range(layers):
        p = f"encoder.layers.{layer}."
        x = feed_forward(g, x, p, "feed_forward1")
        x = g.op("Add", [x, self_attention(g, g.layer_norm(x, p + "norm_self_att"), pe, frames, p, d, heads)])
        x = g.op("Add", [x, convolution(g, g.layer_norm(x, p + "norm_conv"), p, d)])
        x = feed_forward(g, x, p, "feed_forward2")
        x = g.layer_norm(x, p + "norm_out")
    g.nodes.append(helper.make_node("Identity", [x], ["encoded"]))
    g.data.close()
    graph = helper.make_graph(
        g.nodes, f"fastconformer_{kind}",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "frames", mels])],
        [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, "encoded_frames", d])],
        g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="murmurline-bench")
    model.ir_version = 8
    onnx.save(model, path + ".tmp")
    onnx.checker.check_model(path + ".tmp")
    os.replace(path + ".tmp", path)
    print(f"wrote {path}: {layers} layers, {os.path.getsize(path + '.data') / 1e6:.0f} MB of weights")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model_folder")
    parser.add_argument("folder")
    parser.add_argument("--layers", type=int)
    parser.add_argument("--only", choices=["int8", "float32"])
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    for kind in ("int8", "float32"):
        if args.only in (None, kind):
            write(args.model_folder, args.folder, kind == "int8", args.layers)


if __name__ == "__main__":
    sys.exit(main())
