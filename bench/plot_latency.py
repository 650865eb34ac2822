#!/usr/bin/python3
"""Draws the latency distributions of a benchmark run (OUTDIR/samples/*.json) as cumulative
distributions, ours beside the reference of the same run, into OUTDIR/latency.png."""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PANELS = [
    ("Answer piece: service send to LLMCallback", "ms", True,
     [("piece_latency_ours", "assistant (LLMCallback)"),
      ("piece_latency_transport", "bare WebSocketClientLws"),
      ("piece_latency_python", "python websockets client")], 0.5, "target p99 0.5 ms"),
    ("RTC pull period: |period - 10 ms|", "ms", True,
     [("pull_period_error_ours", "assistant pull thread"),
      ("pull_period_error_bare_loop", "bare clock_nanosleep loop")], 1.0, "target p99 1 ms"),
    ("Speech: first text to first audio", "ms", True,
     [("first_audio_ours", "first rendered audio"),
      ("session_start_round_trip", "bare StartSession round trip")], None, None),
]


def load(out_dir, series):
    path = os.path.join(out_dir, "samples", series + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return sorted(json.load(f)["samples"])


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    figure, axes = plt.subplots(1, len(PANELS), figsize=(6 * len(PANELS), 4.5))
    drawn = 0
    for axis, (title, unit, log_x, series, target, target_label) in zip(axes, PANELS):
        axis.set_title(title, fontsize=10)
        for name, label in series:
            samples = load(out_dir, name)
            if not samples:
                continue
            n = len(samples)
            values = [max(v, 1e-4) for v in samples] if log_x else samples
            axis.step(values, [(i + 1) / n for i in range(n)], where="post",
                      label="%s (n=%d, p50 %.3g, p99 %.3g)" % (
                          label, n, samples[n // 2], samples[min(n - 1, int(0.99 * n))]))
            drawn += 1
        if target is not None:
            axis.axvline(target, color="red", linestyle="--", linewidth=1, label=target_label)
        axis.axhline(0.99, color="grey", linestyle=":", linewidth=1)
        if log_x:
            axis.set_xscale("log")
        axis.set_xlabel(unit)
        axis.set_ylabel("fraction of samples")
        axis.set_ylim(0, 1.01)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=7, loc="lower right")
    figure.tight_layout()
    path = os.path.join(out_dir, "latency.png")
    figure.savefig(path, dpi=110)
    print("plot: %s (%d series)" % (path, drawn))


if __name__ == "__main__":
    main()
