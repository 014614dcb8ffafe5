#!/usr/bin/python3
"""Writes the tiny on-device model packages the recogniser tests load, byte for byte the same on
every run (no randomness, no time stamps):

- tones/: a streaming transducer whose encoder turns tone bursts into tokens. Each channel watches
  one log-mel bin (the bin nearest its frequency); a burst in that bin emits the channel's token at
  the encoder step where the burst ends, so the trailing silence the recogniser feeds keeps the last
  burst. The 2500 Hz channel is ambiguous: it scores 四 a little above 五, so a hot word 五 flips it.
- the punctuation model of both packages: one class per input token (every token "_", no mark).
- tones-punct.tar.bz2: that punctuation model packed the way the published archive packs its model.
- digits/: tokens.txt and bpe.vocab of the trained digit model (its ONNX files come from
  train_digit_model.py) and a copy of the punctuation model.

  /usr/bin/python3 tools/local_asr/generate_test_models.py tests/fixtures/local_asr

Needs Debian's python3-onnx and python3-numpy.
"""

import bz2
import io
import math
import os
import sys
import tarfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ENCODER = "encoder-epoch-99-avg-1.int8.onnx"
DECODER = "decoder-epoch-99-avg-1.onnx"
JOINER = "joiner-epoch-99-avg-1.int8.onnx"
TOKENS = "tokens.txt"
BPE_VOCAB = "bpe.vocab"
PUNCTUATION = "model.int8.onnx"

OPSET = 13
IR_VERSION = 7
FEATURE_DIM = 80
CHUNK_FRAMES = 16  # feature frames per encoder call
STACK = 4  # feature frames per encoder output step
SAMPLE_RATE = 16000

TONE_TOKENS = ["<blk>", "一", "二", "三", "四", "五"]
# (frequency in Hz, {token id: logit weight}); the last channel is the ambiguous one.
CHANNELS = [(500.0, {1: 1.0}), (1000.0, {2: 1.0}), (1500.0, {3: 1.0}), (2500.0, {4: 1.0, 5: 0.9})]
EVIDENCE_THRESHOLD = 12.0  # log-mel units above the frame's mean bin
EVIDENCE_GAIN = 20.0
LOGIT_SCALE = 12.0
BLANK_LOGIT = 10.0

DIGIT_TOKENS = ["<blk>"] + ["\u2581" + w for w in
                            ["ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN", "EIGHT", "NINE"]]
PUNCTUATIONS = "<unk>|_|，|。|？|、"
PUNCT_VOCAB = ["<unk>", "一", "二", "三", "四", "五", "zero", "one", "two", "three", "four", "five", "six",
               "seven", "eight", "nine"]
NO_MARK = 1  # index of "_"


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def mel_bin(frequency, low=20.0, high=SAMPLE_RATE / 2 - 400.0):
    """The log-mel bin whose centre lies nearest to `frequency` (kaldi's filter bank layout)."""
    lo, hi = mel(low), mel(high)
    delta = (hi - lo) / (FEATURE_DIM + 1)
    centres = [lo + (i + 1) * delta for i in range(FEATURE_DIM)]
    return min(range(FEATURE_DIM), key=lambda i: abs(centres[i] - mel(frequency)))


def tensor(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array), name)


def model(graph, metadata):
    m = helper.make_model(graph, producer_name="quorvel-test-models", producer_version="1",
                          opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = IR_VERSION
    for key, value in metadata.items():
        entry = m.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(m)
    return m


def save(m, path):
    with open(path, "wb") as f:
        f.write(m.SerializeToString(deterministic=True))


def tone_encoder():
    K = len(CHANNELS)
    J = K + 1
    select = np.full((FEATURE_DIM, K), -1.0 / FEATURE_DIM, dtype=np.float32)
    for k, (frequency, _) in enumerate(CHANNELS):
        select[mel_bin(frequency), k] += 1.0
    steps = CHUNK_FRAMES // STACK
    nodes = [
        # d: 1 while a channel's bin stands out of the frame, else 0, per feature frame
        helper.make_node("MatMul", ["x", "select"], ["evidence"]),
        helper.make_node("Sub", ["evidence", "threshold"], ["above"]),
        helper.make_node("Mul", ["above", "gain"], ["scaled"]),
        helper.make_node("Sigmoid", ["scaled"], ["present_frames"]),
        # one value per encoder step: the maximum over its four frames
        helper.make_node("Reshape", ["present_frames", "step_shape"], ["grouped"]),
        helper.make_node("ReduceMax", ["grouped"], ["present"], axes=[2], keepdims=0),
        # previous step's presence, the first one carried in the state h
        helper.make_node("Transpose", ["h"], ["h_steps"], perm=[1, 0, 2]),
        helper.make_node("Slice", ["present", "zero", "last_start", "one"], ["leading"]),
        helper.make_node("Concat", ["h_steps", "leading"], ["previous"], axis=1),
        # a burst ends where it was present in the previous step and is absent now
        helper.make_node("Sub", ["one_f", "present"], ["absent"]),
        helper.make_node("Mul", ["previous", "absent"], ["ended"]),
        helper.make_node("ReduceSum", ["ended", "minus_one"], ["any_ended"], keepdims=1),
        helper.make_node("Sub", ["one_f", "any_ended"], ["nothing_ended"]),
        helper.make_node("Concat", ["ended", "nothing_ended"], ["encoder_out"], axis=2),
        helper.make_node("Slice", ["present", "last_start", "steps", "one"], ["last"]),
        helper.make_node("Transpose", ["last"], ["next_h"], perm=[1, 0, 2]),
        helper.make_node("Identity", ["c"], ["next_c"]),
    ]
    init = [
        tensor("select", select),
        tensor("threshold", np.array([EVIDENCE_THRESHOLD], dtype=np.float32)),
        tensor("gain", np.array([EVIDENCE_GAIN], dtype=np.float32)),
        tensor("step_shape", np.array([-1, steps, STACK, K], dtype=np.int64)),
        tensor("zero", np.array([0], dtype=np.int64)),
        tensor("one", np.array([1], dtype=np.int64)),
        tensor("last_start", np.array([steps - 1], dtype=np.int64)),
        tensor("steps", np.array([steps], dtype=np.int64)),
        tensor("minus_one", np.array([-1], dtype=np.int64)),
        tensor("one_f", np.array([1.0], dtype=np.float32)),
    ]
    graph = helper.make_graph(
        nodes, "tone_encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", CHUNK_FRAMES, FEATURE_DIM]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, "N", K]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "N", 1])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", steps, J]),
         helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [1, "N", K]),
         helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [1, "N", 1])],
        init)
    return model(graph, {"model_type": "lstm", "num_encoder_layers": 1, "rnn_hidden_size": 1, "d_model": K,
                         "T": CHUNK_FRAMES, "decode_chunk_len": CHUNK_FRAMES})


def tone_decoder():
    J = len(CHANNELS) + 1
    nodes = [
        helper.make_node("Max", ["y", "zero"], ["clamped"]),  # the first context is [-1, 0]
        helper.make_node("Gather", ["embedding", "clamped"], ["embedded"]),
        helper.make_node("ReduceSum", ["embedded", "one"], ["decoder_out"], keepdims=0),
    ]
    init = [tensor("zero", np.array([0], dtype=np.int64)), tensor("one", np.array([1], dtype=np.int64)),
            tensor("embedding", np.zeros((len(TONE_TOKENS), J), dtype=np.float32))]
    graph = helper.make_graph(
        nodes, "tone_decoder", [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", J])], init)
    return model(graph, {"vocab_size": len(TONE_TOKENS), "context_size": 2})


def tone_joiner():
    K = len(CHANNELS)
    weights = np.zeros((K + 1, len(TONE_TOKENS)), dtype=np.float32)
    for k, (_, scores) in enumerate(CHANNELS):
        for token, weight in scores.items():
            weights[k, token] = LOGIT_SCALE * weight
    weights[K, 0] = BLANK_LOGIT
    nodes = [helper.make_node("Add", ["encoder_out", "decoder_out"], ["joined"]),
             helper.make_node("MatMul", ["joined", "weights"], ["logit"])]
    graph = helper.make_graph(
        nodes, "tone_joiner",
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", K + 1]),
         helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", K + 1])],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", len(TONE_TOKENS)])],
        [tensor("weights", weights)])
    return model(graph, {"joiner_dim": K + 1})


def punctuation():
    classes = len(PUNCTUATIONS.split("|"))
    table = np.zeros((len(PUNCT_VOCAB), classes), dtype=np.float32)
    table[:, NO_MARK] = 1.0
    nodes = [helper.make_node("Gather", ["table", "text"], ["logits"])]
    graph = helper.make_graph(
        nodes, "punctuation",
        [helper.make_tensor_value_info("text", TensorProto.INT32, ["N", "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T", classes])],
        [tensor("table", table)])
    return model(graph, {"tokens": "|".join(PUNCT_VOCAB), "vocab_size": len(PUNCT_VOCAB),
                         "punctuations": PUNCTUATIONS, "unk_symbol": "<unk>", "model_type": "ct_transformer"})


def write_tokens(path, tokens):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for i, token in enumerate(tokens):
            f.write(f"{token} {i}\n")


def write_bpe_vocab(path, pieces):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("<unk>\t0\n")
        for piece in pieces:
            f.write(f"{piece}\t-1\n")


def write_archive(path, punctuation_model):
    """The punctuation model packed as the published archive is: bzip2 tar, the model in a folder."""
    with open(punctuation_model, "rb") as f:
        content = f.read()
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in [("punct-test/README.md", b"test punctuation model\n"), ("punct-test/" + PUNCTUATION, content)]:
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode, info.uname, info.gname = len(data), 0, 0o644, "", ""
            tar.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f:
        f.write(bz2.compress(raw.getvalue(), 9))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/local_asr"
    tones = os.path.join(root, "tones")
    digits = os.path.join(root, "digits")
    os.makedirs(tones, exist_ok=True)
    os.makedirs(digits, exist_ok=True)
    save(tone_encoder(), os.path.join(tones, ENCODER))
    save(tone_decoder(), os.path.join(tones, DECODER))
    save(tone_joiner(), os.path.join(tones, JOINER))
    write_tokens(os.path.join(tones, TOKENS), TONE_TOKENS)
    write_bpe_vocab(os.path.join(tones, BPE_VOCAB), TONE_TOKENS[1:])
    save(punctuation(), os.path.join(tones, PUNCTUATION))
    write_archive(os.path.join(root, "tones-punct.tar.bz2"), os.path.join(tones, PUNCTUATION))
    write_tokens(os.path.join(digits, TOKENS), DIGIT_TOKENS)
    write_bpe_vocab(os.path.join(digits, BPE_VOCAB), DIGIT_TOKENS[1:])
    save(punctuation(), os.path.join(digits, PUNCTUATION))


if __name__ == "__main__":
    main()
