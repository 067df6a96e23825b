#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: small valid inputs of each format, and the real
Qwen3 chat template and a cut-down Qwen3 tokenizer from the test data.

    fuzz/make-seeds.py TEST_DATA_FOLDER OUTPUT_FOLDER
"""
import io
import json
import math
import wave
import struct
import sys
import tarfile
import zipfile
from pathlib import Path


def write(folder, name, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def safetensors(entries, metadata=None):
    """entries: (name, dtype, shape, raw bytes)"""
    header, offset, body = {}, 0, b""
    for name, dtype, shape, raw in entries:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
        body += raw
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + body


def reduced_tokenizer(full, kept_ids):
    """The real description with the vocabulary cut to ids below kept_ids and the merges that
    stay inside it; added tokens renumbered after it."""
    description = json.loads(full)
    model = description["model"]
    vocab = {token: i for token, i in model["vocab"].items() if i < kept_ids}
    merges = []
    for merge in model["merges"]:
        left, right = merge.split(" ", 1) if isinstance(merge, str) else merge
        if left in vocab and right in vocab and left + right in vocab:
            merges.append(merge)
    model["vocab"], model["merges"] = vocab, merges
    for k, token in enumerate(description.get("added_tokens", [])):
        token["id"] = kept_ids + k
    return json.dumps(description, ensure_ascii=False)


def main():
    data, out = Path(sys.argv[1]), Path(sys.argv[2])
    models = data / "qwen3-tokenizer" / "package" / "models"
    configuration = json.loads((models / "tokenizer_config.json").read_text())

    f32 = struct.pack("<6f", 1, 2, 3, 4, 5, 6)
    write(out / "safetensors", "two-tensors", safetensors(
        [("a.weight", "F32", [2, 3], f32), ("b.scales", "BF16", [2], b"\x80\x3f\x00\x40")], {"format": "mlx"}))
    write(out / "safetensors", "every-type", safetensors(
        [(f"t.{t}", t, [1], b"\0" * n) for t, n in
         [("F32", 4), ("F16", 2), ("BF16", 2), ("U32", 4), ("I32", 4), ("I8", 1), ("U8", 1), ("I64", 8)]]))
    write(out / "safetensors", "empty", safetensors([]))

    tokenizer = reduced_tokenizer((models / "tokenizer.json").read_text(), 3000)
    for i, sample in enumerate(["Hello, world! It's 2024.", "<|im_start|>user\nhi<|im_end|>", "naïve café 東京 🎉  \t\n"]):
        write(out / "tokenizer", f"qwen3-cut-{i}", sample.replace("\n", " ") + "\n" + tokenizer)

    template = configuration["chat_template"]
    write(out / "chat_template", "qwen3", template)
    for i, source in enumerate([
        "{% for m in messages %}{{ m.role }}: {{ m.content | trim }}\n{% endfor %}{% if add_generation_prompt %}assistant:{% endif %}",
        "{% set ns = namespace(n=0) %}{% for m in messages[::-1] %}{% set ns.n = ns.n + loop.index %}{% endfor %}{{ ns.n ** 2 // 3 % 7 }}",
        "{% macro q(x, d=1) %}{{ x | tojson }}{{ d * 2 }}{% endmacro %}{{ q(messages[0]) }}{{ range(3) | list }}{{ 'a' ~ 'b' * 3 }}",
        "{{ messages | map(attribute='content') | join(', ') | upper | replace('O', '0') }}{{ (messages | length) is divisibleby 3 }}",
    ]):
        write(out / "chat_template", f"small-{i}", source)

    qwen3 = {"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": 1024, "num_hidden_layers": 28,
             "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128, "intermediate_size": 3072,
             "vocab_size": 151936, "max_position_embeddings": 40960, "rms_norm_eps": 1e-06, "rope_theta": 1000000,
             "rope_scaling": None, "attention_bias": False, "hidden_act": "silu", "tie_word_embeddings": True,
             "use_sliding_window": False, "bos_token_id": 151643, "eos_token_id": 151645, "torch_dtype": "bfloat16",
             "quantization": {"group_size": 64, "bits": 4, "mode": "affine"}}
    write(out / "qwen3_config", "qwen3-0.6b", json.dumps(qwen3, indent=2))
    write(out / "qwen3_config", "eos-list", json.dumps(dict(qwen3, eos_token_id=[151645, 151643])))

    vocabulary = [f"▁w{i}" for i in range(32)]
    parakeet = {
        "preprocessor": {"sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025, "window_stride": 0.01,
                         "window": "hann", "features": 128, "n_fft": 512, "dither": 1e-05, "pad_to": 0},
        "encoder": {"feat_in": 128, "n_layers": 2, "d_model": 64, "n_heads": 4, "ff_expansion_factor": 4,
                    "subsampling_factor": 8, "self_attention_model": "rel_pos", "subsampling": "dw_striding",
                    "conv_kernel_size": 9, "subsampling_conv_channels": 32, "pos_emb_max_len": 5000,
                    "use_bias": True, "xscaling": True},
        "decoder": {"blank_as_pad": True, "vocab_size": 32, "prednet": {"pred_hidden": 64, "pred_rnn_layers": 1}},
        "joint": {"num_classes": 32, "vocabulary": vocabulary, "num_extra_outputs": 5,
                  "jointnet": {"joint_hidden": 64, "activation": "relu"}},
        "decoding": {"model_type": "tdt", "durations": [0, 1, 2, 3, 4], "greedy": {"max_symbols": 10}},
    }
    write(out / "parakeet_config", "small", json.dumps(parakeet, indent=2, ensure_ascii=False))

    for i, (source, output) in enumerate([
        ("um so the meeting is at 3 pm tomorrow", "So the meeting is at 3 PM tomorrow."),
        ("send it to anna at 12 30", "<think>\n</think>\n\nSend it to Anna at 12:30."),
        ("first point second point", '{"text": "First point. Second point."}'),
        ("the the cat sat", "```\nThe cat sat.\n```"),
        ("mix of 東京 and café", "**Mix** of 東京 and café."),
    ]):
        write(out / "model_output", f"pair-{i}", source + "\0" + output)

    for i, sample in enumerate(["Hello, world.".encode(), "e\u0301 👩‍👩‍👧 🇩🇪 東京".encode(), b"tab\tnew\nline\r\n",
                                b"\xff\xfe broken \xc3"]):
        write(out / "text", f"text-{i}", sample)

    write(out / "completion_record", "sizes", json.dumps(
        {"files": {"config.json": 1579, "model.safetensors": 1234567, "vocab.txt": 12}, "version": 1}))

    write(out / "preferences", "values", json.dumps(
        {"postProcessingEnabled": True, "selectedLanguage": "en", "volume": 0.75, "launches": 12, "hotkey": "fn"}))
    # Entries of another version, nested to the reader's limit of 64 levels and one past it, and
    # a file near the size limit whose numbers take more room once written back.
    for name, levels in [("nested-at-limit", 63), ("nested-past-limit", 64)]:
        write(out / "preferences", name, '{"completedOnboarding": true, "x": ' + "[" * levels + "]" * levels + "}")
    write(out / "preferences", "foreign", json.dumps(
        {"window": {"frame": [1, 2.5, "x"]}, "recent": [], "cleared": None, "huge": 18446744073709551615,
         "name": "Mic \u00e9\u201cPro\u201d", "usage.totalWords": 42}, ensure_ascii=True))
    write(out / "preferences", "near-the-size-limit",
          '{"usage.totalWords": 42, "other": [' + ",".join(["1e5"] * 250000) + "]}")

    for rate, channels in [(16000, 1), (44100, 2)]:
        buffer = io.BytesIO()
        with wave.open(buffer, "wb") as recording:
            recording.setnchannels(channels)
            recording.setsampwidth(2)
            recording.setframerate(rate)
            frames = rate // 20
            samples = [int(8000 * math.sin(2 * math.pi * 440 * t / rate)) for t in range(frames) for _ in range(channels)]
            recording.writeframes(struct.pack(f"<{len(samples)}h", *samples))
        write(out / "recording_file", f"tone-{rate}-{channels}", buffer.getvalue())

    update_seeds(out)


def update_seeds(out):
    feed = """<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:mm="urn:murmurline:update"><channel><title>Releases</title>
<item><title>1.5</title><mm:version>150</mm:version><mm:shortVersionString>1.5</mm:shortVersionString>
<mm:minimumSystemVersion>12</mm:minimumSystemVersion>
<enclosure url="https://example.org/release-150.tar.gz" length="123456"
 mm:sha256="{digest}" mm:edSignature="{signature}"/></item>
<item><title>1.4</title><mm:version>140</mm:version><mm:shortVersionString>1.4</mm:shortVersionString>
<enclosure url="https://example.org/release-140.zip" length="99" mm:sha256="{digest}" mm:edSignature="AAAA"/></item>
</channel></rss>
""".format(digest="0123456789abcdef" * 4, signature="A" * 86 + "==")
    write(out / "update_feed", "two-items", feed)

    def tar(mode, members):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode=mode) as archive:
            for name, kind, payload in members:
                info = tarfile.TarInfo(name)
                if kind == "folder":
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    archive.addfile(info)
                elif kind == "link":
                    info.type, info.linkname = tarfile.SYMTYPE, payload
                    archive.addfile(info)
                else:
                    info.size, info.mode = len(payload), 0o755
                    archive.addfile(info, io.BytesIO(payload))
        return buffer.getvalue()

    tree = [("release", "folder", None), ("release/murmurline", "file", b"\x7fELF program"),
            ("release/share", "folder", None), ("release/share/readme.txt", "file", b"Release notes\n"),
            ("release/current", "link", "murmurline")]
    write(out / "update_archive", "tree.tar.gz", tar("w:gz", tree))
    write(out / "update_archive", "tree.tar.xz", tar("w:xz", tree))
    write(out / "update_archive", "tree.tar", tar("w", tree))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("release/", "")
        archive.writestr("release/murmurline", b"\x7fELF program")
    write(out / "update_archive", "tree.zip", buffer.getvalue())

    write(out / "hub_listing", "listing", json.dumps({
        "id": "owner/name", "sha": "0123456789abcdef0123456789abcdef01234567",
        "siblings": [
            {"rfilename": "config.json", "size": 1579, "blobId": "abc"},
            {"rfilename": "model.safetensors", "size": 1234567,
             "lfs": {"size": 1234567, "sha256": "a" * 64, "pointerSize": 134}},
            {"rfilename": "nested/folder/vocab.txt", "size": 12},
        ]}))
    write(out / "hub_listing", "empty", json.dumps({"siblings": []}))


if __name__ == "__main__":
    main()
