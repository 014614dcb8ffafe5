#!/usr/bin/python3
"""Trains, once, a small streaming transducer that recognises spoken English digit words, on
utterances that espeak-ng speaks, and exports it as an on-device model package for the tests.

The model is a 2x128 LSTM transducer (~380k parameters): 80-dim log-mel frames, eight frames stacked
per encoder step, a stateless decoder with a context of two tokens and an additive joiner. It is
exported in the streaming LSTM transducer layout the on-device recogniser loads (encoder with
states h and c, decoder, joiner, tokens.txt). CI never runs this script; it uses the exported files.

  nice -n 10 /usr/bin/python3 tools/local_asr/train_digit_model.py --work /tmp/digits --out DIR

Debian's torch calls the reference BLAS unless told otherwise; with libopenblas0-pthread installed,
LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OPENBLAS_NUM_THREADS=1 makes it ~10x faster.
  /usr/bin/python3 tools/local_asr/train_digit_model.py --work /tmp/digits --out DIR --export-only

Needs Debian's python3-torch, python3-torchaudio, python3-onnx and espeak-ng.
"""

import argparse
import io
import multiprocessing
import os
import random
import subprocess
import sys
import time
import wave

import numpy as np
import torch
import torch.nn as nn
import torchaudio

WORDS = ["ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN", "EIGHT", "NINE"]
VOCAB = ["<blk>"] + ["\u2581" + w for w in WORDS]  # id 0 is blank
SAMPLE_RATE = 16000
FEATURE_DIM = 80
STACK = 8  # feature frames per encoder step (80 ms)
CHUNK_FRAMES = 16  # feature frames per streaming encoder call
HIDDEN = 128
LAYERS = 2
JOINER_DIM = 128
EMBED_DIM = 64
CONTEXT_SIZE = 2

TRAIN_VOICES = ["en", "en-us", "en-gb-scotland", "en-gb-x-rp", "en-029"]
HELD_OUT_VOICES = ["en-gb-x-gbclan", "en-us-nyc", "en-gb-x-gbcwmd"]
TRAIN_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "f1", "f2", "f3", "f4", "klatt", "klatt2",
                  "adam", "Andy", "boris", "david", "edward", "john", "linda", "max", "Mike", "paul",
                  "rob", "steph", "travis", "zac", "annie", "belinda", "quincy"]
HELD_OUT_VARIANTS = ["", "m7", "f5", "klatt3", "benjamin", "Alicia", "norbert", "victor"]


# ---- data -----------------------------------------------------------------------------------------

def speak(args):
    """One utterance: (word ids, 16 kHz float waveform) spoken by espeak-ng with the given voice."""
    ids, voice, speed, pitch, gap = args
    text = " ".join(WORDS[i - 1].lower() for i in ids)
    out = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-g", str(gap),
                          "--stdout", text], check=True, capture_output=True).stdout
    with wave.open(io.BytesIO(out)) as w:
        rate = w.getframerate()
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
    wav = torchaudio.functional.resample(torch.from_numpy(pcm), rate, SAMPLE_RATE)
    return ids, wav.numpy()


def utterance_specs(count, voices, variants, rng):
    specs = []
    for _ in range(count):
        ids = [rng.randint(1, len(WORDS)) for _ in range(rng.randint(1, 6))]
        voice = rng.choice(voices)
        variant = rng.choice(variants)
        if variant:
            voice += "+" + variant
        specs.append((ids, voice, rng.randint(110, 230), rng.randint(15, 85), rng.randint(0, 8)))
    return specs


def synthesise(specs):
    with multiprocessing.Pool(3) as pool:
        return pool.map(speak, specs, chunksize=16)


def fbank(wav):
    """The recogniser's features: kaldi log-mel, 25 ms frames every 10 ms, no dither, no edge snipping."""
    return torchaudio.compliance.kaldi.fbank(
        torch.as_tensor(wav).unsqueeze(0), num_mel_bins=FEATURE_DIM, frame_length=25.0, frame_shift=10.0,
        dither=0.0, snip_edges=False, low_freq=20.0, high_freq=-400.0, sample_frequency=SAMPLE_RATE)


def augment(wav, rng):
    """Random gain, exact-zero padding on both sides (as the recogniser's tail padding), sometimes noise."""
    wav = wav * rng.uniform(0.05, 1.0)
    lead = np.zeros(rng.randint(0, 8000), dtype=np.float32)
    tail = np.zeros(rng.randint(4800, 9600), dtype=np.float32)
    wav = np.concatenate([lead, wav, tail])
    if rng.random() < 0.5:
        wav = wav + np.float32(rng.uniform(1e-4, 3e-3)) * np.random.default_rng(rng.randint(0, 2**31)).standard_normal(
            wav.shape).astype(np.float32)
    return wav


# ---- model ----------------------------------------------------------------------------------------

class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("mean", torch.zeros(FEATURE_DIM))
        self.register_buffer("inv_std", torch.ones(FEATURE_DIM))
        self.input = nn.Linear(FEATURE_DIM * STACK, HIDDEN)
        self.lstm = nn.LSTM(HIDDEN, HIDDEN, num_layers=LAYERS, batch_first=True)
        self.output = nn.Linear(HIDDEN, JOINER_DIM)

    def forward(self, x, h, c):
        x = (x - self.mean) * self.inv_std
        x = x.reshape(x.shape[0], -1, FEATURE_DIM * STACK)
        x = torch.relu(self.input(x))
        y, (h, c) = self.lstm(x, (h, c))
        return self.output(y), h, c


class Decoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(len(VOCAB), EMBED_DIM)
        self.output = nn.Linear(EMBED_DIM * CONTEXT_SIZE, JOINER_DIM)

    def forward(self, y):  # (N, context) int64; the recogniser starts with [-1, 0]
        e = self.embedding(torch.clamp(y, min=0))
        return torch.relu(self.output(e.reshape(e.shape[0], -1)))


class Joiner(nn.Module):
    def __init__(self):
        super().__init__()
        self.output = nn.Linear(JOINER_DIM, len(VOCAB))

    def forward(self, encoder_out, decoder_out):
        return self.output(torch.tanh(encoder_out + decoder_out))


# ---- training -------------------------------------------------------------------------------------

def batches(items, size, rng):
    order = list(range(len(items)))
    rng.shuffle(order)
    for i in range(0, len(order), size):
        yield [items[j] for j in order[i:i + size]]


def pad_features(feats):
    steps = [(f.shape[0] // STACK) for f in feats]
    longest = max(steps) * STACK
    out = torch.full((len(feats), longest, FEATURE_DIM), 0.0)
    for i, f in enumerate(feats):
        out[i, :steps[i] * STACK] = f[:steps[i] * STACK]
    return out, torch.tensor(steps, dtype=torch.int32)


def decoder_contexts(targets):
    """For each target sequence the decoder inputs at positions 0..U: the two tokens before it."""
    U = max(len(t) for t in targets)
    ctx = torch.zeros((len(targets), U + 1, CONTEXT_SIZE), dtype=torch.int64)
    for b, t in enumerate(targets):
        seq = [0] * CONTEXT_SIZE + list(t)
        for u in range(len(t) + 1):
            ctx[b, u] = torch.tensor(seq[u:u + CONTEXT_SIZE])
    return ctx


def train_step(models, optimiser, batch):
    encoder, decoder, joiner = models
    feats, steps = pad_features([f for f, _ in batch])
    targets = [t for _, t in batch]
    N = len(batch)
    h = torch.zeros(LAYERS, N, HIDDEN)
    enc, _, _ = encoder(feats, h, torch.zeros_like(h))
    ctx = decoder_contexts(targets)
    dec = decoder(ctx.reshape(-1, CONTEXT_SIZE)).reshape(N, ctx.shape[1], JOINER_DIM)
    logits = joiner(enc.unsqueeze(2), dec.unsqueeze(1))
    U = ctx.shape[1] - 1
    tgt = torch.zeros((N, U), dtype=torch.int32)
    for b, t in enumerate(targets):
        tgt[b, :len(t)] = torch.tensor(t, dtype=torch.int32)
    loss = torchaudio.functional.rnnt_loss(logits, tgt, steps, torch.tensor([len(t) for t in targets], dtype=torch.int32),
                                           blank=0, reduction="mean")
    optimiser.zero_grad()
    loss.backward()
    nn.utils.clip_grad_norm_([p for m in models for p in m.parameters()], 5.0)
    optimiser.step()
    return loss.item()


@torch.no_grad()
def greedy(models, feat):
    """Streaming greedy decoding, chunk by chunk with carried states, as the recogniser runs it."""
    encoder, decoder, joiner = models
    h = torch.zeros(LAYERS, 1, HIDDEN)
    c = torch.zeros_like(h)
    hyp = []
    dec = decoder(torch.tensor([[-1, 0]]))
    for start in range(0, feat.shape[0] - CHUNK_FRAMES + 1, CHUNK_FRAMES):
        enc, h, c = encoder(feat[start:start + CHUNK_FRAMES].unsqueeze(0), h, c)
        for t in range(enc.shape[1]):
            k = int(joiner(enc[:, t], dec).argmax(-1))
            if k != 0:
                hyp.append(k)
                context = ([0] + hyp)[-CONTEXT_SIZE:]
                dec = decoder(torch.tensor([context]))
    return hyp


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
    return d[len(b)]


def word_error_rate(models, held_out):
    errors = sum(edit_distance(greedy(models, f), t) for f, t in held_out)
    return errors / sum(len(t) for _, t in held_out)


def count_parameters(models):
    return sum(p.numel() for m in models for p in m.parameters())


# ---- export ---------------------------------------------------------------------------------------

def add_metadata(path, values):
    import onnx
    model = onnx.load(path)
    for key, value in values.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.save(model, path)


def export(models, out):
    encoder, decoder, joiner = models
    os.makedirs(out, exist_ok=True)
    h = torch.zeros(LAYERS, 1, HIDDEN)
    torch.onnx.export(encoder, (torch.zeros(1, CHUNK_FRAMES, FEATURE_DIM), h, torch.zeros_like(h)),
                      f"{out}/encoder.onnx", input_names=["x", "h", "c"],
                      output_names=["encoder_out", "next_h", "next_c"], opset_version=13,
                      dynamic_axes={"x": {0: "N"}, "h": {1: "N"}, "c": {1: "N"}, "encoder_out": {0: "N"},
                                    "next_h": {1: "N"}, "next_c": {1: "N"}})
    add_metadata(f"{out}/encoder.onnx", {
        "model_type": "lstm", "num_encoder_layers": LAYERS, "rnn_hidden_size": HIDDEN, "d_model": HIDDEN,
        "T": CHUNK_FRAMES, "decode_chunk_len": CHUNK_FRAMES})
    torch.onnx.export(decoder, (torch.zeros(1, CONTEXT_SIZE, dtype=torch.int64),), f"{out}/decoder.onnx",
                      input_names=["y"], output_names=["decoder_out"], opset_version=13,
                      dynamic_axes={"y": {0: "N"}, "decoder_out": {0: "N"}})
    add_metadata(f"{out}/decoder.onnx", {"vocab_size": len(VOCAB), "context_size": CONTEXT_SIZE})
    torch.onnx.export(joiner, (torch.zeros(1, JOINER_DIM), torch.zeros(1, JOINER_DIM)), f"{out}/joiner.onnx",
                      input_names=["encoder_out", "decoder_out"], output_names=["logit"], opset_version=13,
                      dynamic_axes={"encoder_out": {0: "N"}, "decoder_out": {0: "N"}, "logit": {0: "N"}})
    add_metadata(f"{out}/joiner.onnx", {"joiner_dim": JOINER_DIM})
    with open(f"{out}/tokens.txt", "w", encoding="utf-8") as f:
        for i, token in enumerate(VOCAB):
            f.write(f"{token} {i}\n")


# ---- main -----------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True, help="folder for the synthesised data and checkpoints")
    parser.add_argument("--out", required=True, help="folder the exported model goes to")
    parser.add_argument("--train-utterances", type=int, default=8000)
    parser.add_argument("--minutes", type=float, default=24.0, help="training time budget")
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--threads", type=int, default=3, help="torch threads (at most 3 on the shared machine)")
    parser.add_argument("--export-only", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(min(3, args.threads))
    torch.manual_seed(11)
    rng = random.Random(11)
    os.makedirs(args.work, exist_ok=True)
    checkpoint = f"{args.work}/best.pt"
    models = (Encoder(), Decoder(), Joiner())

    if args.export_only:
        state = torch.load(checkpoint)
        for m, s in zip(models, state):
            m.load_state_dict(s)
        for m in models:
            m.eval()
        export(models, args.out)
        return

    data_file = f"{args.work}/data.pt"
    if os.path.exists(data_file):
        train, held_out = torch.load(data_file)
    else:
        started = time.time()
        train_raw = synthesise(utterance_specs(args.train_utterances, TRAIN_VOICES, TRAIN_VARIANTS, rng))
        held_raw = synthesise(utterance_specs(300, HELD_OUT_VOICES, HELD_OUT_VARIANTS, rng))
        train = [(fbank(augment(w, rng)), ids) for ids, w in train_raw]
        held_out = [(fbank(augment(w, rng)), ids) for ids, w in held_raw]
        torch.save((train, held_out), data_file)
        print(f"synthesised {len(train)}+{len(held_out)} utterances in {time.time() - started:.0f} s", flush=True)

    frames = torch.cat([f for f, _ in train])
    models[0].mean.copy_(frames.mean(0))
    models[0].inv_std.copy_(1.0 / frames.std(0).clamp(min=1e-3))
    print(f"parameters: {count_parameters(models)}", flush=True)

    params = [p for m in models for p in m.parameters()]
    optimiser = torch.optim.Adam(params, lr=3e-3)
    deadline = time.time() + args.minutes * 60
    best = None
    epoch = 0
    while time.time() < deadline:
        epoch += 1
        for m in models:
            m.train()
        losses = [train_step(models, optimiser, b) for b in batches(train, args.batch, rng)]
        for m in models:
            m.eval()
        wer = word_error_rate(models, held_out)
        print(f"epoch {epoch} loss {np.mean(losses):.4f} held-out WER {wer:.4f}", flush=True)
        if best is None or wer <= best:
            best = wer
            torch.save([m.state_dict() for m in models], checkpoint)
        for g in optimiser.param_groups:
            g["lr"] *= 0.85
    print(f"best held-out WER {best:.4f}", flush=True)
    state = torch.load(checkpoint)
    for m, s in zip(models, state):
        m.load_state_dict(s)
    export(models, args.out)


if __name__ == "__main__":
    sys.exit(main())
