"""Qwen3 forward pass in NumPy over a 4-bit MLX checkpoint folder, written from the model's
definition and independent of the C++ runtime: it parses the safetensors file itself,
dequantizes every matrix to float64 and computes the logits of every position.

usage: qwen3_reference.py [--int8-activations] FOLDER OUTPUT TOKEN...
writes the logits as little-endian float32, positions × vocabulary, to OUTPUT.

With --int8-activations every matrix input is first rounded the way the runtime's integer
kernels round it (per weight group, to int8 steps of max|x|/127), so that what remains between
the two is float rounding alone.
"""

import json
import struct
import sys

import numpy as np


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    base = 8 + length
    dtypes = {"F32": np.float32, "U32": np.uint32, "BF16": np.uint16, "F16": np.float16}
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        array = np.frombuffer(data[base + begin:base + end], dtype=dtypes[entry["dtype"]])
        array = array.reshape(entry["shape"])
        if entry["dtype"] == "BF16":
            array = (array.astype(np.uint32) << 16).view(np.float32)
        tensors[name] = array.astype(np.float64) if array.dtype != np.uint32 else array
    return tensors


def dequantize(tensors, prefix, group_size, bits):
    words = tensors[prefix + ".weight"]
    per_word = 32 // bits
    shifts = np.arange(per_word, dtype=np.uint32) * bits
    codes = (words[..., None] >> shifts) & ((1 << bits) - 1)
    codes = codes.reshape(words.shape[0], -1).astype(np.float64)
    scales = np.repeat(tensors[prefix + ".scales"], group_size, axis=1)
    biases = np.repeat(tensors[prefix + ".biases"], group_size, axis=1)
    return scales * codes + biases


def rms_norm(x, weight, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight


def rotate(x, positions, theta):
    half = x.shape[-1] // 2
    inverse = 1.0 / theta ** (np.arange(half, dtype=np.float64) * 2 / x.shape[-1])
    angles = positions[:, None] * inverse[None, :]
    cos = np.cos(angles)[:, None, :]
    sin = np.sin(angles)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


def round_to_int8_groups(x, group_size):
    # In float32, as the runtime computes it, so that values on a half step round alike.
    groups = x.astype(np.float32).reshape(*x.shape[:-1], -1, group_size)
    scale = np.abs(groups).max(axis=-1, keepdims=True) / np.float32(127.0)
    safe = np.where(scale == 0, np.float32(1.0), scale)
    steps = np.clip(groups / safe, np.float32(-127.0), np.float32(127.0))
    codes = np.sign(steps) * np.floor(np.abs(steps).astype(np.float64) + 0.5)
    return (codes * scale.astype(np.float64)).reshape(x.shape)


def forward(folder, tokens, int8_activations=False):
    config = json.load(open(folder + "/config.json"))
    tensors = read_safetensors(folder + "/model.safetensors")
    gs = config["quantization"]["group_size"]
    bits = config["quantization"]["bits"]
    eps = config["rms_norm_eps"]
    heads, kv_heads, dim = config["num_attention_heads"], config["num_key_value_heads"], config["head_dim"]

    def linear(prefix, x):
        if int8_activations:
            x = round_to_int8_groups(x, gs)
        return x @ dequantize(tensors, prefix, gs, bits).T

    embeddings = dequantize(tensors, "model.embed_tokens", gs, bits)
    x = embeddings[np.array(tokens)]
    n = len(tokens)
    positions = np.arange(n, dtype=np.float64)
    mask = np.triu(np.full((n, n), -np.inf), k=1)
    for layer in range(config["num_hidden_layers"]):
        p = "model.layers.%d." % layer
        h = rms_norm(x, tensors[p + "input_layernorm.weight"], eps)
        q = linear(p + "self_attn.q_proj", h).reshape(n, heads, dim)
        k = linear(p + "self_attn.k_proj", h).reshape(n, kv_heads, dim)
        v = linear(p + "self_attn.v_proj", h).reshape(n, kv_heads, dim)
        q = rotate(rms_norm(q, tensors[p + "self_attn.q_norm.weight"], eps), positions, config["rope_theta"])
        k = rotate(rms_norm(k, tensors[p + "self_attn.k_norm.weight"], eps), positions, config["rope_theta"])
        if int8_activations:
            # The runtime's cache keeps keys and values as half floats.
            k = k.astype(np.float32).astype(np.float16).astype(np.float64)
            v = v.astype(np.float32).astype(np.float16).astype(np.float64)
        repeat = heads // kv_heads
        k = np.repeat(k, repeat, axis=1)
        v = np.repeat(v, repeat, axis=1)
        scores = np.einsum("qhd,khd->hqk", q, k) / np.sqrt(dim) + mask[None]
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        attended = np.einsum("hqk,khd->qhd", scores, v).reshape(n, heads * dim)
        x = x + linear(p + "self_attn.o_proj", attended)
        h = rms_norm(x, tensors[p + "post_attention_layernorm.weight"], eps)
        gate = linear(p + "mlp.gate_proj", h)
        up = linear(p + "mlp.up_proj", h)
        x = x + linear(p + "mlp.down_proj", gate / (1 + np.exp(-gate)) * up)
    x = rms_norm(x, tensors["model.norm.weight"], eps)
    head = "model.embed_tokens" if config.get("tie_word_embeddings") else "lm_head"
    return linear(head, x)


def main():
    arguments = sys.argv[1:]
    int8_activations = arguments[0] == "--int8-activations"
    if int8_activations:
        arguments = arguments[1:]
    folder, output = arguments[0], arguments[1]
    tokens = [int(t) for t in arguments[2:]]
    forward(folder, tokens, int8_activations).astype("<f4").tofile(output)


if __name__ == "__main__":
    main()
