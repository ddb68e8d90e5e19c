#!/usr/bin/python3
"""Writes two tiny GGUF models with random weights for tests of the local model server.

  chat.gguf       a two-layer llama-type chat model with a chat template, vocabulary from
                  models/ggml-vocab-llama-spm.gguf of the llama.cpp source
  embedding.gguf  a two-layer BERT-type model with mean pooling, vocabulary from
                  models/ggml-vocab-bert-bge.gguf

Usage: make-tiny-gguf.py LLAMA_SOURCE_DIR OUT_DIR
Run with Debian's /usr/bin/python3 (it has numpy). The weights come from a fixed seed, so the files are
the same on every run.
"""
import os
import sys

import numpy as np

src, out_dir = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(src, "gguf-py"))
import gguf  # noqa: E402

# ChatML, which the server recognises as a plain-content format.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
)


def copy_tokenizer(writer, vocab_path):
    """Copies every tokenizer.* key of a vocabulary-only file; returns the vocabulary size."""
    reader = gguf.GGUFReader(vocab_path)
    n_vocab = 0
    for field in reader.fields.values():
        if not field.name.startswith("tokenizer."):
            continue
        vtype = field.types[0]
        if vtype == gguf.GGUFValueType.ARRAY:
            sub = field.types[1]
            values = [field.contents(i) for i in range(len(field.data))]
            if field.name == "tokenizer.ggml.tokens":
                n_vocab = len(values)
            writer.add_array(field.name, values) if sub != gguf.GGUFValueType.STRING else \
                writer.add_array(field.name, [str(v) for v in values])
        elif vtype == gguf.GGUFValueType.STRING:
            writer.add_string(field.name, field.contents())
        elif vtype == gguf.GGUFValueType.BOOL:
            writer.add_bool(field.name, bool(field.contents()))
        elif vtype == gguf.GGUFValueType.FLOAT32:
            writer.add_float32(field.name, float(field.contents()))
        elif vtype == gguf.GGUFValueType.INT32:
            writer.add_int32(field.name, int(field.contents()))
        else:
            writer.add_uint32(field.name, int(field.contents()))
    return n_vocab


def weights(rng, *shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


def write_chat(path, vocab, rng):
    n_embd, n_ff, n_layer, n_head, n_ctx = 64, 128, 2, 4, 512
    w = gguf.GGUFWriter(path, "llama")
    w.add_string("general.name", "tessary-tiny-chat")
    w.add_uint32("llama.context_length", n_ctx)
    w.add_uint32("llama.embedding_length", n_embd)
    w.add_uint32("llama.block_count", n_layer)
    w.add_uint32("llama.feed_forward_length", n_ff)
    w.add_uint32("llama.attention.head_count", n_head)
    w.add_uint32("llama.attention.head_count_kv", n_head)
    w.add_uint32("llama.rope.dimension_count", n_embd // n_head)
    w.add_float32("llama.attention.layer_norm_rms_epsilon", 1e-5)
    n_vocab = copy_tokenizer(w, vocab)
    w.add_string("tokenizer.chat_template", CHAT_TEMPLATE)
    # numpy shapes are ggml's dimensions reversed.
    w.add_tensor("token_embd.weight", weights(rng, n_vocab, n_embd))
    w.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    for i in range(n_layer):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", np.ones(n_embd, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            w.add_tensor(p + name + ".weight", weights(rng, n_embd, n_embd))
        w.add_tensor(p + "ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
        w.add_tensor(p + "ffn_gate.weight", weights(rng, n_ff, n_embd))
        w.add_tensor(p + "ffn_up.weight", weights(rng, n_ff, n_embd))
        w.add_tensor(p + "ffn_down.weight", weights(rng, n_embd, n_ff))
    finish(w)


def write_embedding(path, vocab, rng):
    n_embd, n_ff, n_layer, n_head, n_ctx = 64, 128, 2, 4, 512
    w = gguf.GGUFWriter(path, "bert")
    w.add_string("general.name", "tessary-tiny-embedding")
    w.add_uint32("bert.context_length", n_ctx)
    w.add_uint32("bert.embedding_length", n_embd)
    w.add_uint32("bert.block_count", n_layer)
    w.add_uint32("bert.feed_forward_length", n_ff)
    w.add_uint32("bert.attention.head_count", n_head)
    w.add_float32("bert.attention.layer_norm_epsilon", 1e-12)
    w.add_bool("bert.attention.causal", False)
    w.add_uint32("bert.pooling_type", 1)  # mean
    n_vocab = copy_tokenizer(w, vocab)
    ones = np.ones(n_embd, dtype=np.float32)
    zeros = np.zeros(n_embd, dtype=np.float32)
    w.add_tensor("token_embd.weight", weights(rng, n_vocab, n_embd))
    w.add_tensor("token_types.weight", weights(rng, 2, n_embd))
    w.add_tensor("position_embd.weight", weights(rng, n_ctx, n_embd))
    w.add_tensor("token_embd_norm.weight", ones)
    w.add_tensor("token_embd_norm.bias", zeros)
    for i in range(n_layer):
        p = f"blk.{i}."
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            w.add_tensor(p + name + ".weight", weights(rng, n_embd, n_embd))
            w.add_tensor(p + name + ".bias", zeros)
        w.add_tensor(p + "attn_output_norm.weight", ones)
        w.add_tensor(p + "attn_output_norm.bias", zeros)
        w.add_tensor(p + "ffn_up.weight", weights(rng, n_ff, n_embd))
        w.add_tensor(p + "ffn_up.bias", np.zeros(n_ff, dtype=np.float32))
        w.add_tensor(p + "ffn_down.weight", weights(rng, n_embd, n_ff))
        w.add_tensor(p + "ffn_down.bias", zeros)
        w.add_tensor(p + "layer_output_norm.weight", ones)
        w.add_tensor(p + "layer_output_norm.bias", zeros)
    finish(w)


def finish(w):
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main():
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261218)
    models = os.path.join(src, "models")
    for name, fn, vocab in (("chat.gguf", write_chat, "ggml-vocab-llama-spm.gguf"),
                            ("embedding.gguf", write_embedding, "ggml-vocab-bert-bge.gguf")):
        final = os.path.join(out_dir, name)
        tmp = final + ".tmp"
        fn(tmp, os.path.join(models, vocab), rng)
        os.replace(tmp, final)


main()
