#!/usr/bin/python3
"""Independent PyTorch reference of Parakeet TDT for the engine's tests.

Reads a model folder in the published safetensors layout (config.json, model.safetensors with
channels-last convolution kernels) and a file of float32 16 kHz samples, and writes the
log-mel features, the encoder output and the greedy token ids to a safetensors file.

    parakeet_reference.py MODEL_FOLDER SAMPLES.f32 OUTPUT.safetensors
"""
import json
import math
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
torch.set_num_threads(2)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + size])
    base = 8 + size
    dtypes = {"F32": np.float32, "I32": np.int32, "I8": np.int8}
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        start, end = entry["data_offsets"]
        array = np.frombuffer(data[base + start:base + end], dtype=dtypes[entry["dtype"]]).reshape(entry["shape"])
        tensors[name] = torch.from_numpy(array.copy())
    return tensors


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, (dtype, array) in tensors.items():
        raw = array.tobytes()
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def slaney_mel_filters(sample_rate, n_fft, n_mels):
    def hz_to_mel(hz):
        hz = np.asarray(hz, dtype=np.float64)
        linear = hz / (200.0 / 3)
        log_part = 15.0 + np.log(np.maximum(hz, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(hz >= 1000.0, log_part, linear)

    def mel_to_hz(mel):
        mel = np.asarray(mel, dtype=np.float64)
        linear = mel * (200.0 / 3)
        log_part = 1000.0 * np.exp((np.log(6.4) / 27.0) * (mel - 15.0))
        return np.where(mel >= 15.0, log_part, linear)

    fft_freqs = np.linspace(0, sample_rate / 2, n_fft // 2 + 1)
    mel_points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sample_rate / 2), n_mels + 2))
    widths = np.diff(mel_points)
    ramps = mel_points[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / widths[:-1, None]
    upper = ramps[2:] / widths[1:, None]
    weights = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_points[2:] - mel_points[:-2]))[:, None]
    return torch.from_numpy(weights.astype(np.float32))


def log_mel(samples, pre):
    sample_rate = pre.get("sample_rate", 16000)
    win = int(pre.get("window_size", 0.025) * sample_rate + 0.5)
    hop = int(pre.get("window_stride", 0.01) * sample_rate + 0.5)
    n_fft = pre.get("n_fft", 512)
    x = samples.double()
    x = torch.cat([x[:1], x[1:] - pre.get("preemph", 0.97) * x[:-1]])
    window = torch.hann_window(win, periodic=False, dtype=torch.float64)
    spec = torch.stft(x, n_fft, hop_length=hop, win_length=win, window=window, center=True,
                      pad_mode="constant", return_complex=True)
    power = spec.abs() ** pre.get("mag_power", 2.0)
    fb = slaney_mel_filters(sample_rate, n_fft, pre.get("features", 128)).double()
    mel = torch.log(fb @ power + pre.get("log_zero_guard_value", 2.0 ** -24))
    mean = mel.mean(dim=1, keepdim=True)
    std = mel.std(dim=1, keepdim=True) if mel.shape[1] > 1 else torch.zeros_like(mean)
    return ((mel - mean) / (std + 1e-5)).T.float()  # frames x features


def conv_weight(w):  # channels-last (O, kH, kW, I) or (O, k, I) to PyTorch's layout
    return w.permute(0, 3, 1, 2) if w.dim() == 4 else w.permute(0, 2, 1)


def rel_shift(x):  # x: (heads, T, 2T-1), the Transformer-XL shift
    h, t, p = x.shape
    x = F.pad(x, (1, 0))
    x = x.view(h, p + 1, t)[:, 1:].reshape(h, t, p)
    return x


def encoder(features, W, enc):
    d = enc.get("d_model", 1024)
    heads = enc.get("n_heads", 8)
    steps = int(round(math.log2(enc.get("subsampling_factor", 8))))
    bias = enc.get("use_bias", True)
    kernel = enc.get("conv_kernel_size", 9)
    b = lambda name: W[name] if bias else None

    x = features[None, None]  # (1, 1, T, F)
    x = F.relu(F.conv2d(x, conv_weight(W["encoder.pre_encode.conv.0.weight"]), W["encoder.pre_encode.conv.0.bias"],
                        stride=2, padding=1))
    channels = x.shape[1]
    for s in range(1, steps):
        dw, pw = f"encoder.pre_encode.conv.{3 * s - 1}", f"encoder.pre_encode.conv.{3 * s}"
        x = F.conv2d(x, conv_weight(W[dw + ".weight"]), W[dw + ".bias"], stride=2, padding=1, groups=channels)
        x = F.relu(F.conv2d(x, conv_weight(W[pw + ".weight"]), W[pw + ".bias"]))
    _, c, t, f = x.shape
    x = x.transpose(1, 2).reshape(1, t, c * f)
    x = F.linear(x, W["encoder.pre_encode.out.weight"], W["encoder.pre_encode.out.bias"])[0]
    subsampled = x.clone()
    if enc.get("xscaling", True):
        x = x * math.sqrt(d)

    positions = torch.arange(t - 1, -t, -1, dtype=torch.float64)[:, None]
    rate = torch.exp(torch.arange(0, d, 2, dtype=torch.float64) * -(math.log(10000.0) / d))
    pe = torch.zeros(2 * t - 1, d, dtype=torch.float64)
    pe[:, 0::2] = torch.sin(positions * rate)
    pe[:, 1::2] = torch.cos(positions * rate)
    pe = pe.float()

    def ln(v, name):
        return F.layer_norm(v, (d,), W[name + ".weight"], W[name + ".bias"], eps=1e-5)

    def ff(v, p):
        return F.linear(F.silu(F.linear(v, W[p + ".linear1.weight"], b(p + ".linear1.bias"))),
                        W[p + ".linear2.weight"], b(p + ".linear2.bias"))

    dk = d // heads
    for layer in range(enc.get("n_layers", 24)):
        p = f"encoder.layers.{layer}."
        x = x + 0.5 * ff(ln(x, p + "norm_feed_forward1"), p + "feed_forward1")
        h = ln(x, p + "norm_self_att")
        a = p + "self_attn."
        q = F.linear(h, W[a + "linear_q.weight"], b(a + "linear_q.bias")).view(t, heads, dk)
        k = F.linear(h, W[a + "linear_k.weight"], b(a + "linear_k.bias")).view(t, heads, dk).transpose(0, 1)
        v = F.linear(h, W[a + "linear_v.weight"], b(a + "linear_v.bias")).view(t, heads, dk).transpose(0, 1)
        pos = F.linear(pe, W[a + "linear_pos.weight"]).view(2 * t - 1, heads, dk).transpose(0, 1)
        qu = (q + W[a + "pos_bias_u"]).transpose(0, 1)
        qv = (q + W[a + "pos_bias_v"]).transpose(0, 1)
        ac = qu @ k.transpose(1, 2)
        bd = rel_shift(qv @ pos.transpose(1, 2))[:, :, :t]
        attn = torch.softmax((ac + bd) / math.sqrt(dk), dim=-1)
        context = (attn @ v).transpose(0, 1).reshape(t, d)
        x = x + F.linear(context, W[a + "linear_out.weight"], b(a + "linear_out.bias"))

        cv = p + "conv."
        y = ln(x, p + "norm_conv").T[None]  # (1, d, T)
        y = F.conv1d(y, conv_weight(W[cv + "pointwise_conv1.weight"]), b(cv + "pointwise_conv1.bias"))
        y = F.glu(y, dim=1)
        y = F.conv1d(y, conv_weight(W[cv + "depthwise_conv.weight"]), b(cv + "depthwise_conv.bias"),
                     padding=(kernel - 1) // 2, groups=d)
        y = F.batch_norm(y, W[cv + "batch_norm.running_mean"], W[cv + "batch_norm.running_var"],
                         W[cv + "batch_norm.weight"], W[cv + "batch_norm.bias"], training=False, eps=1e-5)
        y = F.conv1d(F.silu(y), conv_weight(W[cv + "pointwise_conv2.weight"]), b(cv + "pointwise_conv2.bias"))
        x = x + y[0].T

        x = x + 0.5 * ff(ln(x, p + "norm_feed_forward2"), p + "feed_forward2")
        x = ln(x, p + "norm_out")
    return subsampled, x


def greedy_tdt(encoded, W, config):
    vocab = config["decoder"]["vocab_size"]
    layers = config["decoder"]["prednet"]["pred_rnn_layers"]
    hidden = config["decoder"]["prednet"]["pred_hidden"]
    durations = config["decoding"]["durations"]
    max_symbols = config["decoding"]["greedy"]["max_symbols"]
    blank = vocab

    def predict(token, state):
        x = torch.zeros(hidden) if token == blank else W["decoder.prediction.embed.weight"][token]
        new_state = []
        for layer in range(layers):
            p = f"decoder.prediction.dec_rnn.lstm.{layer}"
            h, c = state[layer]
            gates = W[p + ".Wx"] @ x + W[p + ".Wh"] @ h + W[p + ".bias"]
            i, f, g, o = gates.chunk(4)
            c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
            h = torch.sigmoid(o) * torch.tanh(c)
            new_state.append((h, c))
            x = h
        return x, new_state

    enc_side = F.linear(encoded, W["joint.enc.weight"], W["joint.enc.bias"])
    state = [(torch.zeros(hidden), torch.zeros(hidden)) for _ in range(layers)]
    last = blank
    tokens = []
    t = 0
    g, candidate = predict(last, state)
    while t < encoded.shape[0]:
        symbols = 0
        while True:
            z = torch.relu(enc_side[t] + F.linear(g, W["joint.pred.weight"], W["joint.pred.bias"]))
            logits = F.linear(z, W["joint.joint_net.2.weight"], W["joint.joint_net.2.bias"])
            token = int(torch.argmax(logits[:vocab + 1]))
            skip = durations[int(torch.argmax(logits[vocab + 1:]))]
            if token == blank:
                skip = max(skip, 1)
            else:
                tokens.append(token)
                state, last = candidate, token
                g, candidate = predict(last, state)
                symbols += 1
            if skip > 0:
                t += skip
                break
            if symbols >= max_symbols:
                t += 1
                break
    return tokens


def main():
    folder, samples_path, output_path = sys.argv[1:4]
    with open(folder + "/config.json") as f:
        config = json.load(f)
    W = read_safetensors(folder + "/model.safetensors")
    samples = torch.from_numpy(np.fromfile(samples_path, dtype=np.float32))
    features = log_mel(samples, config["preprocessor"])
    subsampled, encoded = encoder(features, W, config["encoder"])
    tokens = greedy_tdt(encoded, W, config)
    write_safetensors(output_path, {
        "features": ("F32", features.numpy()),
        "subsampled": ("F32", subsampled.numpy()),
        "encoded": ("F32", encoded.numpy()),
        "tokens": ("I32", np.array(tokens, dtype=np.int32)),
    })


if __name__ == "__main__":
    main()
