#!/usr/bin/python3
"""Reads the raw outputs bench/Peers/run leaves in a results folder and prints the table:
per figure our median and the peer's over the rounds (each round's own figure being the median
of that invocation's runs), their spread, the ratio and the load.

    table.py RESULTS_FOLDER

Our benchmarks' lines are read in their median form, and in the older forms where that is
absent:
    int8 kernel: NAME
    attention pairs: NAME                              (where the processor has bf16 pairs)
    encoder S s, T threads: Xx real time, median M ms (min A, max B, N runs)
    encoder S s: M ms                                  (older, once a run)
    cpu: ...; kernels: NAME
    threads T: prefill 512 tokens X tokens/s[, median M s (min A, max B, N runs)]
    threads T: decode 128 tokens X tokens/s[, median ...]
    threads T: peak resident memory X MB ...
"""

import glob
import json
import os
import re
import statistics
import sys


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def load_of(text):
    m = re.search(r"^load: ([\d.]+)", text, re.M)
    return float(m.group(1)) if m else None


def peak_mb(text):
    m = re.search(r"^peak resident kilobytes: (\d+)", text, re.M)
    return int(m.group(1)) / 1024 if m else None


def parakeet_ours(text, seconds, threads):
    """Our encoder's median milliseconds in one invocation, and the kernel path."""
    path = re.search(r"^int8 kernel: (\S+)", text, re.M)
    path = path.group(1) if path else "?"
    pairs = re.search(r"^attention pairs: (\S+)", text, re.M)
    if pairs:
        path += " + " + pairs.group(1) + " attention"
    m = re.search(rf"^encoder\s+{seconds} s, {threads} threads: .*median ([\d.]+) ms", text, re.M)
    if m:
        return float(m.group(1)), path
    runs = [float(v) for v in re.findall(rf"^encoder\s+{seconds} s: ([\d.]+) ms", text, re.M)]
    if runs:
        return statistics.median(runs), path
    m = re.search(rf"^encoder\s+{seconds} s, {threads} threads: [\d.]+x real time \(([\d.]+) ms", text, re.M)
    return (float(m.group(1)) if m else None), path


def ort(text, frames, threads):
    m = re.search(rf"^ort encoder {frames} frames, {threads} threads: median ([\d.]+) ms", text, re.M)
    return float(m.group(1)) if m else None


def qwen3_ours(text, threads):
    path = re.search(r"kernels: (\S+)", text)
    figures = {"path": path.group(1) if path else "?"}
    for kind in ("prefill 512", "decode 128"):
        m = re.search(rf"^threads {threads}: {kind} tokens ([\d.]+) tokens/s", text, re.M)
        figures[kind.split()[0]] = float(m.group(1)) if m else None
    m = re.search(rf"^threads {threads}: peak resident memory ([\d.]+) MB", text, re.M)
    figures["memory"] = float(m.group(1)) if m else None
    return figures


def llama(text):
    """Median tokens/s over llama-bench's repetitions, from its JSON lines."""
    for line in text.splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            samples = record.get("samples_ts") or [record.get("avg_ts")]
            return statistics.median(samples)
    return None


TIMED_OUT = "timed out"


def checked(text, value):
    """The figure, or TIMED_OUT where the run hit the script's time limit."""
    return TIMED_OUT if re.search(r"^timed out after", text, re.M) else value


def spread(values):
    late = sum(1 for v in values if v is TIMED_OUT)
    values = [v for v in values if v is not None and v is not TIMED_OUT]
    note = f", {late} timed out" if late else ""
    if not values:
        return None, (f"{late} timed out" if late else "n/a")
    median = statistics.median(values)
    if len(values) == 1:
        return median, f"{median:.1f}{note}"
    return median, f"{median:.1f} ({min(values):.1f}–{max(values):.1f}){note}"


def load_text(loads):
    loads = [v for v in loads if v is not None]
    if not loads:
        return "?"
    if len(loads) == 1 or min(loads) == max(loads):
        return f"{loads[0]:.1f}"
    return f"{statistics.median(loads):.1f} ({min(loads):.1f}–{max(loads):.1f})"


def main():
    folder = sys.argv[1]
    files = {os.path.basename(p): read(p) for p in glob.glob(os.path.join(folder, "*-[0-9]*"))
             if not p.endswith((".err", ".time"))}
    rounds = sorted({int(n.rsplit("-", 1)[1]) for n in files})
    about = read(os.path.join(folder, "about")) if os.path.exists(os.path.join(folder, "about")) else ""
    isa = re.search(r"^max isa: (\S+)", about, re.M)
    cap = f" (MURMURLINE_MAX_ISA={isa.group(1)})" if isa and isa.group(1) != "none" else ""
    speed_rows, memory_rows = [], []

    def row(path, figure, ours, peer, peer_name, loads, higher_better=True):
        o, o_text = spread(ours)
        p, p_text = spread(peer)
        ratio = "n/a"
        if o and p:
            ratio = f"{(o / p if higher_better else p / o):.2f}"
        speed_rows.append((path, figure, o_text, f"{peer_name} {p_text}", ratio, load_text(loads)))

    def memory(figure, ours, peer, peer_name):
        o, p = spread(ours)[0], spread(peer)[0]
        memory_rows.append((figure, f"{o:.0f}" if o else "n/a", f"{peer_name} {p:.0f}" if p else "n/a",
                            f"{p / o:.2f}" if o and p else "n/a"))

    # Parakeet: parakeet-S-T-SIDE-ROUND
    keys = sorted({tuple(n.split("-")[1:3]) for n in files if n.startswith("parakeet-")},
                  key=lambda k: (-int(k[1]), int(k[0])))
    for seconds, threads in keys:
        frames = int(seconds) * 100 + 1
        ours, paths, loads = [], set(), []
        peers = {"ortint8": [], "ortfloat32": []}
        memories = {"ours": [], "ortint8": [], "ortfloat32": []}
        for r in rounds:
            text = files.get(f"parakeet-{seconds}-{threads}-ours-{r}")
            if text:
                ms, path = parakeet_ours(text, seconds, threads)
                ours.append(checked(text, int(seconds) * 1e3 / ms if ms else None))
                paths.add(path)
                loads.append(load_of(text))
                memories["ours"].append(peak_mb(text))
            for side in peers:
                text = files.get(f"parakeet-{seconds}-{threads}-{side}-{r}")
                if text:
                    ms = ort(text, frames, threads)
                    peers[side].append(checked(text, int(seconds) * 1e3 / ms if ms else None))
                    loads.append(load_of(text))
                    memories[side].append(peak_mb(text))
        path = "int8 kernel: " + ",".join(sorted(paths)) + cap
        figure = f"Parakeet encoder {seconds} s, {threads} threads (x real time)"
        # Run with the processor presented as a lower class (cpuid_class), or through
        # without_tiles: ONNX Runtime on the kernels of that class, or on its vector kernels.
        outputs = [files.get(f"parakeet-{seconds}-{threads}-ortint8-{r}") or "" for r in rounds]
        classes = (re.search(r"MURMURLINE_PEER_CLASS=(\S+)", text) for text in outputs)
        presented = {m.group(1) for m in classes if m}
        untiled = any("without_tiles" in text for text in outputs)
        suffix = (" as " + ",".join(sorted(presented))) if presented else " without tiles" if untiled else ""
        row(path, figure, ours, peers["ortint8"], "ORT int8" + suffix, loads)
        row(path, figure, ours, peers["ortfloat32"], "ORT float32" + suffix, loads)
        memory(f"Parakeet encoder {seconds} s, {threads} threads, whole process", memories["ours"],
               memories["ortint8"], "ORT int8")

    # Qwen3: qwen3-T-ours-ROUND (earlier runs: qwen3-all-ours-ROUND for every T),
    # qwen3-{prefill,decode}-T-llama-ROUND
    thread_counts = sorted({int(n.split("-")[2]) for n in files if n.startswith("qwen3-") and "-llama-" in n},
                           reverse=True)
    for threads in thread_counts:
        ours = {"prefill": [], "decode": [], "memory": []}
        peers = {"prefill": [], "decode": []}
        peer_memory, paths, loads = [], set(), {"prefill": [], "decode": []}
        for r in rounds:
            text = files.get(f"qwen3-{threads}-ours-{r}") or files.get(f"qwen3-all-ours-{r}")
            if text:
                figures = qwen3_ours(text, threads)
                paths.add(figures["path"])
                for kind in ("prefill", "decode", "memory"):
                    ours[kind].append(checked(text, figures[kind]))
                for kind in loads:
                    loads[kind].append(load_of(text))
            for kind in peers:
                text = files.get(f"qwen3-{kind}-{threads}-llama-{r}")
                if text:
                    peers[kind].append(checked(text, llama(text)))
                    loads[kind].append(load_of(text))
                    if kind == "decode":
                        peer_memory.append(peak_mb(text))
        path = "kernels: " + ",".join(sorted(paths)) + cap
        row(path, f"Qwen3 prefill 512 tokens, {threads} threads (tokens/s)", ours["prefill"], peers["prefill"],
            "llama.cpp Q4_0", loads["prefill"])
        row(path, f"Qwen3 decode 128 tokens after 512, {threads} threads (tokens/s)", ours["decode"],
            peers["decode"], "llama.cpp Q4_0", loads["decode"])
        memory(f"Qwen3 {threads} threads (ours: its own peak line; llama-bench: decode process)", ours["memory"],
               peer_memory, "llama.cpp")

    print(about.strip().replace("\n", "; "))
    print()
    print("| path | figure | ours median (min–max) | peer median (min–max) | ours ÷ peer | load (1 min) |")
    print("|---|---|---|---|---|---|")
    for r in speed_rows:
        print("| " + " | ".join(r) + " |")
    if memory_rows:
        print()
        print("| peak memory (MB) | ours | peer | peer ÷ ours |")
        print("|---|---|---|---|")
        for r in memory_rows:
            print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    sys.exit(main())
