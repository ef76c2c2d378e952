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


def f8(a, exponent_bits):
    """Float32 to an 8-bit float (E4M3 without infinities, or E5M2), nearest
    value, ties to the even code, saturating at the largest finite value."""
    mantissa_bits = 7 - exponent_bits
    bias = (1 << (exponent_bits - 1)) - 1
    last = 0x7E if exponent_bits == 4 else 0x7B
    codes = np.arange(last + 1)
    e, m = codes >> mantissa_bits, codes & ((1 << mantissa_bits) - 1)
    values = np.where(e == 0, m / (1 << mantissa_bits) * 2.0 ** (1 - bias),
                      (1 + m / (1 << mantissa_bits)) * 2.0 ** (e.astype(np.float64) - bias))
    x = np.abs(a.astype(np.float64)).ravel()
    hi = np.clip(np.searchsorted(values, x), 0, last)
    lo = np.clip(hi - 1, 0, last)
    dlo, dhi = x - values[lo], values[hi] - x
    pick = np.where(dlo < dhi, lo, np.where(dhi < dlo, hi, np.where(lo % 2 == 0, lo, hi)))
    pick = np.where(x >= values[last], last, pick)
    sign = np.signbit(a.ravel()).astype(np.uint8) << 7
    return (pick.astype(np.uint8) | sign).reshape(a.shape)


def encode(a, dtype):
    """The bytes of an array in a safetensors dtype or a GGML block type."""
    a = np.asarray(a).reshape(-1)  # the same bytes; numpy casts 0-d arrays like scalars
    if dtype in QUANT:
        return QUANT[dtype](a.astype(np.float32))
    plain = {"F32": "<f4", "F16": "<f2", "F64": "<f8", "I8": "i1", "U8": "u1", "I16": "<i2", "I32": "<i4",
             "I64": "<i8"}
    if dtype in plain:
        return a.astype(plain[dtype]).tobytes()
    if dtype == "BF16":
        return bf16(a).astype("<u2").tobytes()
    if dtype == "BOOL":
        return (a != 0).astype(np.uint8).tobytes()
    if dtype in ("F8_E4M3", "F8_E5M2"):
        return f8(a, 4 if dtype == "F8_E4M3" else 5).tobytes()
    raise ValueError(dtype)


def safetensors(path, items, dtype, metadata=None, pad=8):
    """items: (name, array) in `dtype`, or (name, array, dtype); the header is
    padded with spaces to a multiple of `pad`."""
    header = {"__metadata__": {"format": "pt"} if metadata is None else metadata}
    blobs, offset = [], 0
    for item in items:
        name, a = item[0], item[1]
        kind = item[2] if len(item) > 2 else dtype
        blob = encode(a, kind)
        header[name] = {"dtype": kind, "shape": list(a.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % pad)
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


def f16_bytes(x):
    return x.astype("<f2").view(np.uint8).reshape(-1, 2)


def safe_div(x, d):
    return np.where(d != 0, x / np.where(d != 0, d, 1), 0)


def q4_1(a):
    b = a.reshape(-1, 32)
    lo, hi = b.min(axis=1), b.max(axis=1)
    d = (hi - lo) / 15.0
    q = np.clip(np.rint(safe_div(b - lo[:, None], d[:, None])), 0, 15).astype(np.uint8)
    out = np.zeros((b.shape[0], 20), np.uint8)
    out[:, 0:2], out[:, 2:4] = f16_bytes(d), f16_bytes(lo)
    out[:, 4:] = q[:, :16] | (q[:, 16:] << 4)
    return out.tobytes()


def high_bits(q):
    """Bit 4 of each of 32 five-bit quants as a little-endian 32-bit mask."""
    bits = ((q >> 4) & 1).astype(np.uint64) << np.arange(32, dtype=np.uint64)
    return bits.sum(axis=1).astype("<u4").view(np.uint8).reshape(-1, 4)


def q5_0(a):
    b = a.reshape(-1, 32)
    mx = b[np.arange(b.shape[0]), np.abs(b).argmax(axis=1)]
    d = mx / -16.0
    q = np.clip(np.rint(safe_div(b, d[:, None]) + 16.0), 0, 31).astype(np.uint8)
    out = np.zeros((b.shape[0], 22), np.uint8)
    out[:, 0:2], out[:, 2:6] = f16_bytes(d), high_bits(q)
    out[:, 6:] = (q[:, :16] & 15) | ((q[:, 16:] & 15) << 4)
    return out.tobytes()


def q5_1(a):
    b = a.reshape(-1, 32)
    lo, hi = b.min(axis=1), b.max(axis=1)
    d = (hi - lo) / 31.0
    q = np.clip(np.rint(safe_div(b - lo[:, None], d[:, None])), 0, 31).astype(np.uint8)
    out = np.zeros((b.shape[0], 24), np.uint8)
    out[:, 0:2], out[:, 2:4], out[:, 4:8] = f16_bytes(d), f16_bytes(lo), high_bits(q)
    out[:, 8:] = (q[:, :16] & 15) | ((q[:, 16:] & 15) << 4)
    return out.tobytes()


def k_scales(b, sub, levels):
    """Per sub-block scale and minimum of a K block (minimum <= 0), the
    super-block d and dmin and the 6-bit (or 4-bit) integer scales."""
    lo = np.minimum(b.min(axis=2), 0)
    scale, mins = (b.max(axis=2) - lo) / levels, -lo
    top = 63 if sub == 8 else 15
    d, dmin = scale.max(axis=1) / top, mins.max(axis=1) / top
    sc = np.clip(np.rint(safe_div(scale, d[:, None])), 0, top).astype(np.uint8)
    m = np.clip(np.rint(safe_div(mins, dmin[:, None])), 0, top).astype(np.uint8)
    eff_d = d.astype(np.float16).astype(np.float32)[:, None] * sc
    eff_m = dmin.astype(np.float16).astype(np.float32)[:, None] * m
    q = np.clip(np.rint(safe_div(b + eff_m[:, :, None], eff_d[:, :, None])), 0, levels).astype(np.uint8)
    return d, dmin, sc, m, q


def pack_k_scales(sc, m):
    scales = np.zeros((sc.shape[0], 12), np.uint8)
    for j in range(4):
        scales[:, j], scales[:, j + 4] = sc[:, j] & 63, m[:, j] & 63
    for j in range(4, 8):
        scales[:, j + 4] = (sc[:, j] & 0xF) | ((m[:, j] & 0xF) << 4)
        scales[:, j - 4] |= (sc[:, j] >> 4) << 6
        scales[:, j] |= (m[:, j] >> 4) << 6
    return scales


def q5_k(a):
    b = a.reshape(-1, 8, 32)
    d, dmin, sc, m, q = k_scales(b, 8, 31)
    qh = np.zeros((b.shape[0], 32), np.uint8)
    qs = np.zeros((b.shape[0], 128), np.uint8)
    for pair in range(4):
        q1, q2 = q[:, 2 * pair], q[:, 2 * pair + 1]
        qs[:, pair * 32:(pair + 1) * 32] = (q1 & 15) | ((q2 & 15) << 4)
        qh |= ((q1 >> 4) << (2 * pair)) | ((q2 >> 4) << (2 * pair + 1))
    out = np.zeros((b.shape[0], 176), np.uint8)
    out[:, 0:2], out[:, 2:4], out[:, 4:16] = f16_bytes(d), f16_bytes(dmin), pack_k_scales(sc, m)
    out[:, 16:48], out[:, 48:] = qh, qs
    return out.tobytes()


def two_bit_planes(q):
    """256 two-bit values as 64 bytes: per half of 128, value l, l+32, l+64,
    l+96 in the bit pairs of byte l."""
    out = np.zeros((q.shape[0], 64), np.uint8)
    for half in range(2):
        v = q[:, half * 128:(half + 1) * 128]
        out[:, half * 32:(half + 1) * 32] = (v[:, 0:32] | (v[:, 32:64] << 2) | (v[:, 64:96] << 4) |
                                             (v[:, 96:128] << 6))
    return out


def q2_k(a):
    b = a.reshape(-1, 16, 16)
    d, dmin, sc, m, q = k_scales(b, 16, 3)
    out = np.zeros((b.shape[0], 84), np.uint8)
    out[:, 0:16] = sc | (m << 4)
    out[:, 16:80] = two_bit_planes(q.reshape(-1, 256))
    out[:, 80:82], out[:, 82:84] = f16_bytes(d), f16_bytes(dmin)
    return out.tobytes()


def signed_sub_scales(b, qmax):
    """Signed per sub-block scales (value of largest magnitude / -qmax) as
    6- or 8-bit integers under one super-block d."""
    mx = np.take_along_axis(b, np.abs(b).argmax(axis=2)[:, :, None], axis=2)[:, :, 0]
    scale = mx / -qmax
    top = 32 if qmax == 4 else 128
    big = np.take_along_axis(scale, np.abs(scale).argmax(axis=1)[:, None], axis=1)[:, 0]
    iscale = safe_div(-float(top), big)
    ls = np.clip(np.rint(iscale[:, None] * scale), -top, top - 1).astype(np.int32)
    d = safe_div(1.0, iscale)
    eff = d.astype(np.float16).astype(np.float32)[:, None] * ls
    q = np.clip(np.rint(safe_div(b, eff[:, :, None])), -qmax, qmax - 1).astype(np.int32) + qmax
    return d, ls, q.reshape(b.shape[0], -1).astype(np.uint8)


def q3_k(a):
    b = a.reshape(-1, 16, 16)
    d, ls, q = signed_sub_scales(b, 4)
    l6 = (ls + 32).astype(np.uint8)
    scales = np.zeros((b.shape[0], 12), np.uint8)
    for j in range(16):
        scales[:, j % 8] |= (l6[:, j] & 15) << (4 * (j // 8))
        scales[:, 8 + j % 4] |= (l6[:, j] >> 4) << (2 * (j // 4))
    hmask = np.zeros((b.shape[0], 32), np.uint8)
    for j in range(256):
        hmask[:, j % 32] |= ((q[:, j] >> 2) & 1) << (j // 32)
    out = np.zeros((b.shape[0], 110), np.uint8)
    out[:, 0:32], out[:, 32:96] = hmask, two_bit_planes(q & 3)
    out[:, 96:108], out[:, 108:110] = scales, f16_bytes(d)
    return out.tobytes()


def q6_k(a):
    b = a.reshape(-1, 16, 16)
    d, ls, q = signed_sub_scales(b, 32)
    ql = np.zeros((b.shape[0], 128), np.uint8)
    for half in range(2):
        v = q[:, half * 128:(half + 1) * 128]
        ql[:, half * 64:half * 64 + 32] = (v[:, 0:32] & 15) | ((v[:, 64:96] & 15) << 4)
        ql[:, half * 64 + 32:half * 64 + 64] = (v[:, 32:64] & 15) | ((v[:, 96:128] & 15) << 4)
    out = np.zeros((b.shape[0], 210), np.uint8)
    out[:, 0:128], out[:, 128:192] = ql, two_bit_planes(q >> 4)
    out[:, 192:208], out[:, 208:210] = ls.astype(np.int8).view(np.uint8), f16_bytes(d)
    return out.tobytes()


QUANT = {"Q8_0": q8_0, "Q4_0": q4_0, "Q4_1": q4_1, "Q5_0": q5_0, "Q5_1": q5_1, "Q2_K": q2_k, "Q3_K": q3_k,
         "Q4_K": q4_k, "Q5_K": q5_k, "Q6_K": q6_k}
QUANT_BLOCK = {"Q8_0": 32, "Q4_0": 32, "Q4_1": 32, "Q5_0": 32, "Q5_1": 32, "Q2_K": 256, "Q3_K": 256,
               "Q4_K": 256, "Q5_K": 256, "Q6_K": 256}


def gguf_string(s):
    s = s.encode()
    return struct.pack("<Q", len(s)) + s


GGUF_VALUE = {"u8": (0, "<B"), "i8": (1, "<b"), "u16": (2, "<H"), "i16": (3, "<h"), "u32": (4, "<I"),
              "i32": (5, "<i"), "f32": (6, "<f"), "bool": (7, "<?"), "u64": (10, "<Q"), "i64": (11, "<q"),
              "f64": (12, "<d")}


def gguf_value(kind, value):
    """A typed GGUF metadata value: "str", a scalar kind, or ("array", kind)."""
    if kind == "str":
        return struct.pack("<I", 8) + gguf_string(value)
    if isinstance(kind, tuple):
        inner = kind[1]
        body = b"".join(gguf_value(inner, v)[4:] for v in value)
        code = 8 if inner == "str" else GGUF_VALUE[inner][0]
        return struct.pack("<IIQ", 9, code, len(value)) + body
    code, fmt = GGUF_VALUE[kind]
    return struct.pack("<I", code) + struct.pack(fmt, value)


GGML_TYPE = {"F32": 0, "F16": 1, "Q4_0": 2, "Q4_1": 3, "Q5_0": 6, "Q5_1": 7, "Q8_0": 8, "Q2_K": 10, "Q3_K": 11,
             "Q4_K": 12, "Q5_K": 13, "Q6_K": 14, "I8": 24, "I16": 25, "I32": 26, "I64": 27, "F64": 28, "BF16": 30}


def gguf(path, items, kind, alignment=32, version=3, metadata=None, alignment_key=True):
    """items: (name, array) in `kind`, or (name, array, kind); a kind that is
    an int is a GGML type written as the array's raw bytes (one dimension).
    GGUF lists dimensions innermost first, so a numpy shape is reversed.
    metadata: (key, kind, value) as gguf_value takes them."""
    if metadata is None:
        metadata = [("general.name", "str", "bench"), ("general.tags", ("array", "str"), ["a", "b"])]
    meta = [gguf_string(k) + gguf_value(t, v) for k, t, v in metadata]
    if alignment_key:
        meta.append(gguf_string("general.alignment") + gguf_value("u32", alignment))
    head = b"GGUF" + struct.pack("<IQQ", version, len(items), len(meta)) + b"".join(meta)
    blobs, offset = [], 0
    for item in items:
        name, a = item[0], item[1]
        k = item[2] if len(item) > 2 else kind
        if isinstance(k, int):
            blob, code, dims = bytes(a), k, [len(bytes(a))]
        else:
            blob, code, dims = encode(a, k), GGML_TYPE[k], list(reversed(a.shape)) or [1]
        head += gguf_string(name) + struct.pack("<I", len(dims)) + struct.pack(f"<{len(dims)}Q", *dims)
        head += struct.pack("<IQ", code, offset)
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
