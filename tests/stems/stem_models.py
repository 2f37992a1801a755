#!/usr/bin/python3
"""Stand-in models of the stem separation's tests, and the audio they should give.

The real HTDemucs models cannot be had here; these keep their tensor contract
(input [1, 2, 343980], output [1, 4, 2, 343980], sources drums, bass, other,
vocals) and are small and fast. Opset 17, which the installed onnxruntime loads.

  stem_models.py models FOLDER
      htdemucs_ft_<stem>.onnx for the four stems (the "scaled" model),
      wrong_shape.onnx and slow.onnx; the RoFormer packs' stand-ins:
      roformer_vocal_identity.onnx, roformer_vocal_half.onnx (masks 1 and
      0.5), roformer_vocal_layout.onnx (see vocal_layout_mask),
      roformer_rhythm.onnx (see rhythm_gains), roformer_rhythm_slow.onnx;
      models whose output is not all numbers: nan_sample.onnx and
      inf_sample.onnx (the scaled model with one NaN or infinite sample),
      roformer_vocal_nan.onnx (a NaN mask), roformer_rhythm_inf.onnx (an
      infinite bass gain in one bin).
  stem_models.py stft CHUNK.f32 OUT.f32
      the RoFormer short-time spectrum of a planar float32 stereo chunk
      (2048 points, hop 441, periodic Hann, centred frames, reflected ends),
      worked out independently in double precision: complex float32 laid out
      [channel][bin 1025][frame], real and imaginary parts interleaved.
  stem_models.py heavy FOLDER [BLOCKS]
      htdemucs_ft_<stem>.onnx for the four stems: the scaled model's output
      exactly, after work of about a real separation model's size on every
      segment (see heavy_model).
  stem_models.py slow FOLDER STEPS
      FOLDER/slow-STEPS.onnx: the slow model with STEPS nodes, quicker to
      load where a process loads it under a time limit.
  stem_models.py expect SOURCE.wav OUT_PREFIX STRIDE PASSES
      OUT_PREFIX<stem>.f32 (and OUT_PREFIXresidual.f32, "other" as the rest
      of the mixture): what the separation of a 44.1 kHz 16-bit stereo WAV
      with the scaled model should give, planar float32 (left then right).
      The WAV is 16- or 24-bit stereo at 44.1 kHz.
"""
import sys
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEGMENT = 343980
SOURCES = ["drums", "bass", "other", "vocals"]
# Each source scales the input by its own gain and adds its own ramp over the
# segment: a stem read from the wrong source, a segment placed at the wrong
# position or blended with the wrong weights gives other numbers.
GAINS = np.array([0.1, 0.2, 0.3, 0.4], dtype=np.float32)
RAMPS = np.array([0.01, -0.02, 0.03, -0.04], dtype=np.float32)
OPSET = [helper.make_opsetid("", 17)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quorvalen-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def io(out_sources=4):
    x = helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, SEGMENT])
    y = helper.make_tensor_value_info("sources", TensorProto.FLOAT, [1, out_sources, 2, SEGMENT])
    return x, y


def ramp():
    return (np.arange(SEGMENT, dtype=np.float32) / SEGMENT).reshape(1, 1, 1, SEGMENT)


def scaled_model(path):
    x, y = io()
    gains = numpy_helper.from_array(GAINS.reshape(1, 4, 1, 1), "gains")
    offsets = numpy_helper.from_array((RAMPS.reshape(1, 4, 1, 1) * ramp()).astype(np.float32), "offsets")
    shape = numpy_helper.from_array(np.array([1, 1, 2, SEGMENT], dtype=np.int64), "shape")
    nodes = [
        helper.make_node("Reshape", ["mix", "shape"], ["mix4"]),
        helper.make_node("Mul", ["mix4", "gains"], ["scaled"]),
        helper.make_node("Add", ["scaled", "offsets"], ["sources"]),
    ]
    save(helper.make_graph(nodes, "scaled", [x], [y], [gains, offsets, shape]), path)


# The heavy stand-in's work: strided convolutions down to a bottleneck of
# 384 channels, as a separation model's encoder does (4.9 GFLOP), then
# BLOCKS pairs of matrix products there (1342 x 384 by 384 x 1536 and back,
# 3.2 GFLOP a pair): some 320 GFLOP a segment by default. Large matrix
# products run near the cores' peak, where a real model's layers do not:
# this is about half a second on 6 cores of an 8-core x86 machine with
# AVX-512, which a real HTDemucs segment takes longer than.
HEAVY_ENCODER = [(2, 48), (48, 96), (96, 192), (192, 384)]
HEAVY_KERNEL = 8
HEAVY_STRIDE = 4
HEAVY_WIDTH = 1536
HEAVY_BLOCKS = 100


def heavy_model(path, blocks=HEAVY_BLOCKS):
    """The scaled model's output multiplied by a gate that is exactly 1:
    Sign(1 + |mean of the work|), where the work is real compute on the
    input. Everything depends on the input, so no optimisation folds it
    away, and the bounded weights keep it finite, so the gate stays 1."""
    x, y = io()
    rng = np.random.default_rng(7)
    gains = numpy_helper.from_array(GAINS.reshape(1, 4, 1, 1), "gains")
    offsets = numpy_helper.from_array((RAMPS.reshape(1, 4, 1, 1) * ramp()).astype(np.float32), "offsets")
    shape = numpy_helper.from_array(np.array([1, 1, 2, SEGMENT], dtype=np.int64), "shape")
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    initializers = [gains, offsets, shape, one]
    nodes = [
        helper.make_node("Reshape", ["mix", "shape"], ["mix4"]),
        helper.make_node("Mul", ["mix4", "gains"], ["scaled"]),
        helper.make_node("Add", ["scaled", "offsets"], ["plain"]),
    ]

    def weights(name, shape_, fan_in):
        initializers.append(numpy_helper.from_array(
            (rng.standard_normal(shape_) / np.sqrt(fan_in)).astype(np.float32), name))

    previous = "mix"
    for level, (inputs, outputs) in enumerate(HEAVY_ENCODER):
        weights("conv%d" % level, (outputs, inputs, HEAVY_KERNEL), inputs * HEAVY_KERNEL)
        nodes.append(helper.make_node("Conv", [previous, "conv%d" % level], ["c%d" % level],
                                      kernel_shape=[HEAVY_KERNEL], strides=[HEAVY_STRIDE]))
        nodes.append(helper.make_node("Relu", ["c%d" % level], ["e%d" % level]))
        previous = "e%d" % level
    width = HEAVY_ENCODER[-1][1]
    nodes.append(helper.make_node("Transpose", [previous], ["tokens0"], perm=[0, 2, 1]))
    weights("up", (width, HEAVY_WIDTH), width)
    weights("down", (HEAVY_WIDTH, width), HEAVY_WIDTH)
    previous = "tokens0"
    for block in range(blocks):
        nodes.append(helper.make_node("MatMul", [previous, "up"], ["u%d" % block]))
        nodes.append(helper.make_node("Relu", ["u%d" % block], ["r%d" % block]))
        nodes.append(helper.make_node("MatMul", ["r%d" % block, "down"], ["d%d" % block]))
        # Scaled back after each pair, so many blocks stay far from overflow.
        nodes.append(helper.make_node("Tanh", ["d%d" % block], ["t%d" % (block + 1)]))
        previous = "t%d" % (block + 1)
    nodes += [
        helper.make_node("ReduceMean", [previous], ["work"], keepdims=0),
        helper.make_node("Abs", ["work"], ["size"]),
        helper.make_node("Add", ["size", "one"], ["positive"]),
        helper.make_node("Sign", ["positive"], ["gate"]),
        helper.make_node("Mul", ["plain", "gate"], ["sources"]),
    ]
    save(helper.make_graph(nodes, "heavy", [x], [y], initializers), path)


def poisoned_model(path, value):
    # The scaled model's output with one sample of every source set to
    # `value` (NaN or infinity) in the middle of the segment.
    x, y = io()
    gains = numpy_helper.from_array(GAINS.reshape(1, 4, 1, 1), "gains")
    poison = np.zeros((1, 1, 1, SEGMENT), dtype=np.float32)
    poison[0, 0, 0, SEGMENT // 2] = value
    offsets = numpy_helper.from_array((RAMPS.reshape(1, 4, 1, 1) * ramp() + poison).astype(np.float32), "offsets")
    shape = numpy_helper.from_array(np.array([1, 1, 2, SEGMENT], dtype=np.int64), "shape")
    nodes = [
        helper.make_node("Reshape", ["mix", "shape"], ["mix4"]),
        helper.make_node("Mul", ["mix4", "gains"], ["scaled"]),
        helper.make_node("Add", ["scaled", "offsets"], ["sources"]),
    ]
    save(helper.make_graph(nodes, "poisoned", [x], [y], [gains, offsets, shape]), path)


def wrong_shape_model(path):
    # Three sources where four are due.
    x, y = io(3)
    shape = numpy_helper.from_array(np.array([1, 1, 2, SEGMENT], dtype=np.int64), "shape")
    nodes = [
        helper.make_node("Reshape", ["mix", "shape"], ["mix4"]),
        helper.make_node("Concat", ["mix4", "mix4", "mix4"], ["sources"], axis=1),
    ]
    save(helper.make_graph(nodes, "wrong_shape", [x], [y], [shape]), path)


def slow_model(path, steps=40000):
    # Many cheap nodes one after another: onnxruntime checks its terminate
    # flag between nodes, and the whole run takes many seconds.
    x, y = io()
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    shape = numpy_helper.from_array(np.array([1, 1, 2, SEGMENT], dtype=np.int64), "shape")
    nodes = []
    previous = "mix"
    for i in range(steps):
        name = "s%d" % i
        nodes.append(helper.make_node("Add" if i % 2 == 0 else "Sub", [previous, "one"], [name]))
        previous = name
    nodes.append(helper.make_node("Reshape", [previous, "shape"], ["mix4"]))
    nodes.append(helper.make_node("Concat", ["mix4"] * 4, ["sources"], axis=1))
    save(helper.make_graph(nodes, "slow", [x], [y], [one, shape]), path)


ROFORMER_BINS = 1025
VOCAL_FRAMES = 1101
RHYTHM_FRAMES = 801
# Bins below this one (about 990 Hz) are "low" in the layout stand-ins.
LOW_BINS = 46


def vocal_layout_mask():
    """Rows are (bin, channel) pairs, bin-major: the left channel's low bins
    get the mask i (a quarter-period delay of every low tone), its high bins
    0.5, and the right channel's rows 0. A model fed rows channel-major, or
    real and imaginary parts swapped, gives other audio."""
    mask = np.zeros((1, 2 * ROFORMER_BINS, 1, 2), dtype=np.float32)
    for k in range(ROFORMER_BINS):
        row = 2 * k  # left channel
        if k < LOW_BINS:
            mask[0, row, 0, 1] = 1.0
        else:
            mask[0, row, 0, 0] = 0.5
    return mask


def vocal_mask_model(path, mask):
    shape = [1, 2 * ROFORMER_BINS, VOCAL_FRAMES, 2]
    x = helper.make_tensor_value_info("spectrum", TensorProto.FLOAT, shape)
    y = helper.make_tensor_value_info("mask", TensorProto.FLOAT, shape)
    zero = numpy_helper.from_array(np.zeros((1,), dtype=np.float32), "zero")
    values = numpy_helper.from_array(mask, "values")
    nodes = [
        helper.make_node("Mul", ["spectrum", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "values"], ["mask"]),
    ]
    save(helper.make_graph(nodes, "vocal_mask", [x], [y], [zero, values]), path)


def rhythm_gains():
    """Per stem, channel and bin: drums (stem 0) keep the left channel only,
    bass (stem 1) the low bins of both channels, and the unused stems 2 and 3
    three times everything, so a stem read from the wrong place shows."""
    gains = np.zeros((1, 4, 2, ROFORMER_BINS, 1), dtype=np.float32)
    gains[0, 0, 0, :, 0] = 1.0
    gains[0, 1, :, :LOW_BINS, 0] = 1.0
    gains[0, 2:, :, :, 0] = 3.0
    return gains


def rhythm_model(path, slow_steps=0, gains_=None):
    in_shape = [1, 2, ROFORMER_BINS, RHYTHM_FRAMES]
    out_shape = [1, 4, 2, ROFORMER_BINS, RHYTHM_FRAMES]
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, in_shape) for n in ("real", "imag")]
    outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, out_shape) for n in ("stems_real", "stems_imag")]
    gains = numpy_helper.from_array(rhythm_gains() if gains_ is None else gains_, "gains")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    nodes = []
    for part in ("real", "imag"):
        previous = part
        # Many cheap nodes one after another, for a run long enough to cancel.
        for i in range(slow_steps):
            name = "%s_s%d" % (part, i)
            nodes.append(helper.make_node("Add" if i % 2 == 0 else "Sub", [previous, "one"], [name]))
            previous = name
        nodes.append(helper.make_node("Unsqueeze", [previous, "axes"], [part + "5"]))
        nodes.append(helper.make_node("Mul", [part + "5", "gains"], ["stems_" + part]))
    save(helper.make_graph(nodes, "rhythm", inputs, outputs, [gains, axes, one]), path)


def read_wav(path):
    with wave.open(path, "rb") as f:
        assert f.getnchannels() == 2 and f.getsampwidth() in (2, 3) and f.getframerate() == 44100
        data = f.readframes(f.getnframes())
        if f.getsampwidth() == 2:
            frames = np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768.0
        else:
            raw = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
            value = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
            value = np.where(value >= 1 << 23, value - (1 << 24), value)
            frames = value.astype(np.float64) / 8388608.0
    return frames.reshape(-1, 2).T.astype(np.float32)


def shifts(passes, max_shift=22050):
    count = max(1, passes)
    out = []
    for i in range(count):
        s = max_shift * i // count
        if not out or out[-1] != s:
            out.append(s)
    return out


def expect(source, prefix, stride, passes):
    mix = read_wav(source)
    n = mix.shape[1]
    mono = (mix[0].astype(np.float64) + mix[1]) * 0.5
    mean = np.float32(mono.mean())
    std = np.float32(mono.std(ddof=1)) if n > 1 else np.float32(0)
    if std < 1e-8:
        std = np.float32(1)
    normal = (mix - mean) / std
    k = np.arange(SEGMENT)
    weights = (np.minimum(SEGMENT - k, k + 1) / np.float32(SEGMENT // 2)).astype(np.float32)
    position_ramp = ramp().reshape(SEGMENT)
    separated = {}
    for index, stem in enumerate(SOURCES):
        stem_passes = passes if stem == "vocals" else 1
        total = np.zeros((2, n), dtype=np.float64)
        pass_shifts = shifts(stem_passes)
        for s in pass_shifts:
            padded = np.concatenate([np.zeros((2, s), dtype=np.float32), normal], axis=1)
            acc = np.zeros((2, n + s), dtype=np.float64)
            wsum = np.zeros(n + s, dtype=np.float64)
            for p in range(0, n + s, stride):
                length = min(n + s - p, SEGMENT)
                segment = padded[:, p:p + length]
                out = GAINS[index] * segment + RAMPS[index] * position_ramp[:length]
                acc[:, p:p + length] += weights[:length] * out
                wsum[p:p + length] += weights[:length]
            total += acc[:, s:] / wsum[s:]
        separated[stem] = (total / len(pass_shifts)) * std + mean
        separated[stem].astype("<f4").tofile(prefix + stem + ".f32")
    # "other" as what the other three leave of the mixture
    residual = mix - separated["vocals"] - separated["drums"] - separated["bass"]
    residual.astype("<f4").tofile(prefix + "residual.f32")


def roformer_stft(chunk_path, out_path):
    chunk = np.fromfile(chunk_path, dtype="<f4").astype(np.float64).reshape(2, -1)
    length = chunk.shape[1]
    n_fft, hop = 2048, 441
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    padded = np.pad(chunk, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    frames = length // hop + 1
    starts = np.arange(frames) * hop
    index = starts[:, None] + np.arange(n_fft)[None, :]
    spectrum = np.fft.rfft(padded[:, index] * window, axis=-1)  # [channel][frame][bin]
    spectrum = np.transpose(spectrum, (0, 2, 1)).astype(np.complex64)
    spectrum.tofile(out_path)


def main():
    if sys.argv[1] == "models":
        folder = sys.argv[2]
        for stem in SOURCES:
            scaled_model("%s/htdemucs_ft_%s.onnx" % (folder, stem))
        wrong_shape_model(folder + "/wrong_shape.onnx")
        slow_model(folder + "/slow.onnx")
        ones = np.zeros((1, 1, 1, 2), dtype=np.float32)
        ones[..., 0] = 1.0
        vocal_mask_model(folder + "/roformer_vocal_identity.onnx", ones)
        vocal_mask_model(folder + "/roformer_vocal_half.onnx", ones * 0.5)
        vocal_mask_model(folder + "/roformer_vocal_layout.onnx", vocal_layout_mask())
        rhythm_model(folder + "/roformer_rhythm.onnx")
        rhythm_model(folder + "/roformer_rhythm_slow.onnx", 400)
        poisoned_model(folder + "/nan_sample.onnx", np.nan)
        poisoned_model(folder + "/inf_sample.onnx", np.inf)
        nan_mask = np.array(ones)
        nan_mask[..., 1] = np.nan
        vocal_mask_model(folder + "/roformer_vocal_nan.onnx", nan_mask)
        inf_bass = rhythm_gains()
        inf_bass[0, 1, 0, 7, 0] = np.inf
        rhythm_model(folder + "/roformer_rhythm_inf.onnx", 0, inf_bass)
    elif sys.argv[1] == "heavy":
        blocks = int(sys.argv[3]) if len(sys.argv) > 3 else HEAVY_BLOCKS
        for stem in SOURCES:
            heavy_model("%s/htdemucs_ft_%s.onnx" % (sys.argv[2], stem), blocks)
    elif sys.argv[1] == "stft":
        roformer_stft(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "slow":
        slow_model("%s/slow-%d.onnx" % (sys.argv[2], int(sys.argv[3])), int(sys.argv[3]))
    elif sys.argv[1] == "expect":
        expect(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
