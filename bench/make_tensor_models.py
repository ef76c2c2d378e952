#!/usr/bin/python3
# Writes model files for `oxa-bench tensor` into a folder: safetensors F32,
# F16, BF16 and a sparse F16, GGUF v3 F32/F16/BF16/Q8_0/Q4_0/Q4_K quantised by
# round-to-nearest, all from the same fixed-seed weights shaped like trained
# ones (rows of varying spread, heavy tails, a few outliers).
# Usage: bench/make_tensor_models.py FOLDER [MEGA_ELEMENTS]   (needs python3-numpy)
import json
import struct
import sys
from pathlib import Path

import numpy as np


def weights(rng, rows, cols):
    spread = rng.lognormal(-4.0, 0.5, size=(rows, 1)).astype(np.float32)
    w = rng.standard_t(5, size=(rows, cols)).astype(np.float32) * spread
    return w


def tensors(mega):
    rng = np.random.default_rng(20261216)
    cols = 1024
    rows = max(8, int(mega * 1048576) // cols // 4)
    return [(f"blk.{i}.weight", weights(rng, rows, cols)) for i in range(4)]


def bf16(a):
    bits = a.astype(np.float32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def safetensors(path, items, dtype):
    header, blobs, offset = {"__metadata__": {"format": "pt"}}, [], 0
    for name, a in items:
        if dtype == "F32":
            blob = a.astype("<f4").tobytes()
        elif dtype == "F16":
            blob = a.astype("<f2").tobytes()
        else:
            blob = bf16(a).astype("<u2").tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def q8_0(a):
    b = a.reshape(-1, 32)
    d = np.abs(b).max(axis=1) / 127.0
    q = np.where(d[:, None] > 0, np.rint(b / np.where(d[:, None] > 0, d[:, None], 1)), 0).astype(np.int8)
    out = np.zeros((b.shape[0], 34), np.uint8)
    out[:, 0:2] = d.astype("<f2").view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()


def q4_0(a):
    b = a.reshape(-1, 32)
    idx = np.abs(b).argmax(axis=1)
    mx = b[np.arange(b.shape[0]), idx]
    d = mx / -8.0
    inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0)
    q = np.clip(np.rint(b * inv[:, None] + 8.0), 0, 15).astype(np.uint8)
    out = np.zeros((b.shape[0], 18), np.uint8)
    out[:, 0:2] = d.astype("<f2").view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q[:, :16] | (q[:, 16:] << 4)
    return out.tobytes()


def q4_k(a):
    b = a.reshape(-1, 8, 32)
    lo = np.minimum(b.min(axis=2), 0)
    hi = b.max(axis=2)
    scale = (hi - lo) / 15.0
    mins = -lo
    d = scale.max(axis=1) / 63.0
    dmin = mins.max(axis=1) / 63.0
    sc = np.clip(np.rint(scale / np.where(d[:, None] > 0, d[:, None], 1)), 0, 63).astype(np.uint8)
    m = np.clip(np.rint(mins / np.where(dmin[:, None] > 0, dmin[:, None], 1)), 0, 63).astype(np.uint8)
    eff_d = (d.astype(np.float16).astype(np.float32)[:, None] * sc)
    eff_m = (dmin.astype(np.float16).astype(np.float32)[:, None] * m)
    q = np.clip(np.rint((b + eff_m[:, :, None]) / np.where(eff_d[:, :, None] > 0, eff_d[:, :, None], 1)), 0, 15)
    q = q.astype(np.uint8)
    scales = np.zeros((b.shape[0], 12), np.uint8)
    for j in range(4):
        scales[:, j] = sc[:, j] & 63
        scales[:, j + 4] = m[:, j] & 63
    for j in range(4, 8):
        scales[:, j + 4] = (sc[:, j] & 0xF) | ((m[:, j] & 0xF) << 4)
        scales[:, j - 4] |= (sc[:, j] >> 4) << 6
        scales[:, j] |= (m[:, j] >> 4) << 6
    qs = np.zeros((b.shape[0], 128), np.uint8)
    for pair in range(4):
        qs[:, pair * 32:(pair + 1) * 32] = q[:, 2 * pair] | (q[:, 2 * pair + 1] << 4)
    out = np.zeros((b.shape[0], 144), np.uint8)
    out[:, 0:2] = d.astype("<f2").view(np.uint8).reshape(-1, 2)
    out[:, 2:4] = dmin.astype("<f2").view(np.uint8).reshape(-1, 2)
    out[:, 4:16] = scales
    out[:, 16:] = qs
    return out.tobytes()


def gguf_string(s):
    s = s.encode()
    return struct.pack("<Q", len(s)) + s


def gguf(path, items, kind, alignment=32):
    types = {"F32": 0, "F16": 1, "BF16": 30, "Q8_0": 8, "Q4_0": 2, "Q4_K": 12}
    code = {"F32": lambda a: a.astype("<f4").tobytes(), "F16": lambda a: a.astype("<f2").tobytes(),
            "BF16": lambda a: bf16(a).astype("<u2").tobytes(), "Q8_0": q8_0, "Q4_0": q4_0, "Q4_K": q4_k}[kind]
    meta = [gguf_string("general.name") + struct.pack("<I", 8) + gguf_string("bench"),
            gguf_string("general.tags") + struct.pack("<IIQ", 9, 8, 2) + gguf_string("a") + gguf_string("b"),
            gguf_string("general.alignment") + struct.pack("<II", 4, alignment)]
    head = b"GGUF" + struct.pack("<IQQ", 3, len(items), len(meta)) + b"".join(meta)
    blobs, offset = [], 0
    for name, a in items:
        blob = code(a)
        head += gguf_string(name) + struct.pack("<I", 2) + struct.pack("<QQ", a.shape[1], a.shape[0])
        head += struct.pack("<IQ", types[kind], offset)
        blob += b"\0" * (-len(blob) % alignment)
        blobs.append(blob)
        offset += len(blob)
    head += b"\0" * (-len(head) % alignment)
    path.write_bytes(head + b"".join(blobs))


def main():
    folder = Path(sys.argv[1])
    mega = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    folder.mkdir(parents=True, exist_ok=True)
    items = tensors(mega)
    for dtype in ("F32", "F16", "BF16"):
        safetensors(folder / f"model_{dtype.lower()}.safetensors", items, dtype)
    sparse = [(n, np.where(np.random.default_rng(7).random(a.shape) < 0.36, 0, a).astype(np.float32)) for n, a in items]
    safetensors(folder / "model_sparse_f16.safetensors", sparse, "F16")
    for kind in ("F32", "F16", "BF16", "Q8_0", "Q4_0", "Q4_K"):
        gguf(folder / f"model_{kind.lower()}.gguf", items, kind, 64 if kind == "Q4_K" else 32)


if __name__ == "__main__":
    main()
