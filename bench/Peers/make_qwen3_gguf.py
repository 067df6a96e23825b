#!/usr/bin/python3
"""Writes a GGUF model of Qwen3-0.6B's shape with random float16 weights, for llama.cpp to
quantize and time. The shape is that of qwen3_bench's generated model (bench/Qwen3): hidden
1024, 28 layers, 16 query and 8 key/value heads of 128, intermediate 3072, vocabulary 151936,
tied embeddings, rope theta 1e6, RMS norm eps 1e-6. The tokenizer is the empty one llama.cpp
accepts ("none", with the vocabulary size for its dummy tokens): llama-bench feeds random
token ids and never tokenizes.

    make_qwen3_gguf.py GGUF_PY_FOLDER OUT.gguf [--layers N]
"""

import argparse
import sys

import numpy as np

HIDDEN, LAYERS, HEADS, KV_HEADS, HEAD_DIM = 1024, 28, 16, 8, 128
INTERMEDIATE, VOCABULARY = 3072, 151936


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gguf_py")
    parser.add_argument("out")
    parser.add_argument("--layers", type=int, default=LAYERS)
    args = parser.parse_args()
    sys.path.insert(0, args.gguf_py)
    import gguf

    # Numpy shapes are [rows, columns] = [outputs, inputs]; the writer reverses them into
    # ggml's order.
    tensors = [("token_embd.weight", (VOCABULARY, HIDDEN)), ("output_norm.weight", (HIDDEN,))]
    for layer in range(args.layers):
        p = f"blk.{layer}."
        tensors += [
            (p + "attn_norm.weight", (HIDDEN,)),
            (p + "attn_q.weight", (HEADS * HEAD_DIM, HIDDEN)),
            (p + "attn_k.weight", (KV_HEADS * HEAD_DIM, HIDDEN)),
            (p + "attn_v.weight", (KV_HEADS * HEAD_DIM, HIDDEN)),
            (p + "attn_output.weight", (HIDDEN, HEADS * HEAD_DIM)),
            (p + "attn_q_norm.weight", (HEAD_DIM,)),
            (p + "attn_k_norm.weight", (HEAD_DIM,)),
            (p + "ffn_norm.weight", (HIDDEN,)),
            (p + "ffn_gate.weight", (INTERMEDIATE, HIDDEN)),
            (p + "ffn_up.weight", (INTERMEDIATE, HIDDEN)),
            (p + "ffn_down.weight", (HIDDEN, INTERMEDIATE)),
        ]

    w = gguf.GGUFWriter(args.out, "qwen3")
    w.add_name("random Qwen3-0.6B shape")
    w.add_context_length(40960)
    w.add_embedding_length(HIDDEN)
    w.add_block_count(args.layers)
    w.add_feed_forward_length(INTERMEDIATE)
    w.add_head_count(HEADS)
    w.add_head_count_kv(KV_HEADS)
    w.add_key_length(HEAD_DIM)
    w.add_value_length(HEAD_DIM)
    w.add_rope_freq_base(1e6)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_vocab_size(VOCABULARY)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    w.add_tokenizer_model("none")
    for name, shape in tensors:
        dtype = np.float32 if len(shape) == 1 else np.float16
        w.add_tensor_info(name, shape, np.dtype(dtype), int(np.prod(shape)) * np.dtype(dtype).itemsize)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_ti_data_to_file()
    rng = np.random.default_rng(5)
    for name, shape in tensors:
        if len(shape) == 1:
            w.write_tensor_data(np.ones(shape, dtype=np.float32))
        else:
            bound = 1.0 / np.sqrt(shape[1])
            w.write_tensor_data(rng.uniform(-bound, bound, size=shape).astype(np.float16))
    w.close()
    print(f"wrote {args.out}: {args.layers} layers")


if __name__ == "__main__":
    sys.exit(main())
