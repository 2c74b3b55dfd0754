#!/usr/bin/python3
"""Turns the benchmark programs' JSON into one table of ratios against
floors measured in the same run, printed and written as Markdown."""
import argparse, datetime, json, os, platform, re, statistics, subprocess

# name pattern -> (row label, unit, floor, better, target ratio or None)
ROWS = [
    (r"decode_vs_plain_pass/type:(\d+)", "decode type {0}", "ns/profile", "plain pass over the same bytes", "lower", None),
    (r"decode_vs_plain_pass/type:(\d+)/divisor:(\d+)", "  decode type {0}, divisor {1}", "ns/profile", "plain pass over the same bytes", "lower", None),
    (r"decode_vs_plain_pass/type:(\d+)/path:(\d)", "  decode type {0}, {path} path", "ns/profile", "plain pass over the same bytes", "lower", None),
    (r"decode_vs_plain_pass/type:(\d+)/path:(\d)/divisor:(\d+)", "  decode type {0}, {path} path, divisor {2}", "ns/profile", "plain pass over the same bytes", "lower", None),
    (r"scan_build_vs_floor/(pitch|speed)", "scan: height map by {0}, profiles added and built, per profile (type 19)", "ns/profile", "each point's Z placed in its column of a fresh map", "lower", 1.5),
    (r"scan_fill_vs_floor", "  scan: one row filled, per profile", "ns/profile", "each point's Z placed in its column", "lower", None),
    (r"stream/cpu_per_profile", "get_result CPU per profile", "us", "bare receive loop + one decode", "lower", 1.2),
    (r"python_get_result", "Python get_result(out=) CPU per profile", "ns", "C++ get_result, same datagram", "lower", 1.5),
    (r"python_get_result_new", "  Python get_result(), a new Profile each", "ns", "C++ get_result, same datagram", "lower", None),
    (r"python_get_results", "Python get_results (batches of 60) CPU per profile", "ns", "C++ get_result, same datagram", "lower", 1.15),
    (r"python_numpy_peer", "  NumPy-only receiver: recv_into, frombuffer, vectorised decode", "ns", "C++ get_result, same datagram", "lower", None),
    (r"backlog/batch_vs_single", "get_results (64 a call) CPU per profile draining a backlog", "us", "get_result, one a call, same backlog", "lower", 0.5),
    (r"backlog/batch_vs_bare_batch", "  the same beside a bare recvmmsg loop", "us", "bare recvmmsg loop + decode", "lower", 1.2),
    (r"backlog/bare_batch_vs_bare_single", "  what batching itself saves: a bare recvmmsg loop, same backlog", "us", "bare recv loop + decode", "lower", None),
    (r"stream/batch_flat_out_cpu", "get_results CPU per profile flat out (little backlog)", "us", "bare recvmmsg loop + decode", "lower", None),
    (r"stream/flat_out_rate", "get_result flat-out rate", "profiles/s", "bare receive loop, same socket setup", "higher", None),
    (r"loss/(\d+)", "loss at {0}/s, 2 ms stall every 100 ms", "datagrams lost", "bare loop, same buffer", "loss", None),
    (r"sessions/lost", "8 sessions on 8 threads, 4 fed 2,000/s, 4 silent: lost by the worst fed one", "profiles lost", "one session alone, same rate", "loss", None),
    (r"sessions/cpu_per_profile", "  the same 8 sessions: CPU per profile", "us", "one session alone, same rate", "lower", 1.5),
    (r"loss_default_buffer/(\d+)", "  bare loop with default buffer, {0}/s", "datagrams lost", "bare loop, same buffer", "loss", None),
    (r"group_read_round_trip/peer_cpu:(\d+)", "group read round trip, {cpus}", "us", "bare ping-pong 14/206 bytes", "lower", 1.5),
    (r"write_params_round_trip/peer_cpu:(\d+)", "write_params round trip, {cpus}", "us", "bare ping-pong 1414/14 bytes", "lower", 1.5),
    (r"upload_vs_stop_and_wait", "firmware upload 16 MiB", "MiB/s", "bare stop-and-wait 1294/14 bytes", "higher", 0.9),
    (r"upload_peak_rss/(\d+)", "peak memory, upload of {0} MiB", "KiB", "peak before the upload", "lower", None),
    (r"get_image_vs_chunked_stop_and_wait/packet_size:(\d+)", "get_image, image_packet_size {0}", "ms/image", "bare chunked stop-and-wait", "lower", None),
]

# Targets of single rows among a family whose pattern has none.
ROW_TARGETS = {
    "decode type 19, AVX-512 path": 2.0,
    "decode type 19, AVX2 path": 3.5,
}

# What holds a row back when it misses its target, as found by measuring
# beside it; a missed row without an entry says so in the report.
LIMITS = {
    "group read round trip": (
        "the measured side talks to the simulated sensor, the floor to a bare responder. Pointed at the"
        " bare responder (with the sensor's process on the client's CPU), the library's group read took"
        " 31-37 us where the bare ping-pong took 31-34 us; against the simulated sensor, 51-61 us. What"
        " the row adds over its floor on one CPU is the simulator's own work per request (recording"
        " the datagram, building the reply through the device model), which shares that CPU with the"
        " client; on two CPUs it runs beside the client and the row meets its target."),
    "write_params round trip": (
        "as for the group read: the simulated sensor answers the measured side and does its own work"
        " per request (recording the 1414-byte datagram, storing the block through the device model) on"
        " the client's CPU; on two CPUs the row meets its target."),
    "scan: height map by": (
        "the row fill, which costs 4.4-4.7 times its own floor (about 5 us a type-19 profile against 1.1 us)"
        " and is most of the map's work: each cell interpolates in doubles with one division, to the same bits"
        " as before, and the number of cells a point closes (0, 1 or 2) changes with the data, a branch"
        " the floor does not have; this machine's VM exposes no branch counters to tell that share. Whether"
        " the map's pages are fresh depends on the allocator's history: a run that faults them in adds"
        " about 3 us a profile to both sides (ratio 3.3-3.7), one that reuses them does not (ratio 6-7)."),
    "decode type 19, AVX-512 path": (
        "not found. The kernel counts as it stores (no second pass) and stores whole lanes; three variants,"
        " each measured beside it in the same session, changed nothing beyond the noise: the points worked in"
        " the order they are stored (no shuffles), the X and Z products formed in the integer unit, and the"
        " divide case decided once a profile rather than in the loop. So neither the shuffles, the"
        " multiplies nor that branch hold it back, and this VM exposes no hardware counters to tell what"
        " does. Each value costs a product, a quotient and two fused corrections (for the division's exact"
        " bits), and 20.7 KB of points are written for the 5.2 KB read, where the floor adds one word at"
        " a time."),
    "decode type 19, AVX2 path": (
        "as for the AVX-512 path, and at half its width: the same variants changed nothing beyond the"
        " noise; the row lies on its target, some runs just under it."),
    "get_results (64 a call)": (
        "the kernel's work per datagram, which batching does not share: the bare recvmmsg loop drains the"
        " same backlog at about the bare recv loop's CPU per profile (the row below), so no batch call can"
        " come near half the single call's; the library's batch call stays within its target of the bare"
        " recvmmsg loop."),
    "firmware upload": (
        "the same unlike peers: the upload is answered by the simulated sensor, which records and"
        " stores every chunk, the floor by a bare responder. The library's upload against the bare"
        " responder ran at 30-35 MiB/s where the bare stop-and-wait ran at 31 MiB/s (4 MiB, one"
        " CPU); against the simulated sensor, 27-30 MiB/s."),
}


def limit_of(label):
    for start, text in LIMITS.items():
        if label.strip().startswith(start):
            return text
    return "nothing found yet; measure the row beside a bare peer to tell the library's share"


def row_of(name):
    name = re.sub(r"/(iterations|repeats|real_time|min_time)[^/]*|/path:-1|/divisor:0", "", name)
    for order, (pattern, label, unit, floor, better, target) in enumerate(ROWS):
        m = re.fullmatch(pattern, name)
        if m:
            cpus = path = ""
            if m.groups() and "peer_cpu" in pattern:
                cpus = "one CPU" if m.group(1) == "0" else "two CPUs"
            if "path:(\\d)" in pattern:
                path = ["generic", "AVX2", "AVX-512", "generic FMA"][int(m.group(2))]
            label = label.format(*m.groups(), cpus=cpus, path=path)
            return name, order, label, unit, floor, better, ROW_TARGETS.get(label.strip(), target)
    return None


def load_samples(paths):
    samples = {}
    for path in paths:
        with open(path) as f:
            doc = json.load(f)
        for b in doc.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or "value" not in b or "floor" not in b:
                continue
            if b.get("error_occurred"):
                continue
            key = re.sub(r"/(iterations|repeats|real_time|min_time)[^/]*|/path:-1|/divisor:0", "", b["name"])
            samples.setdefault(key, []).append((float(b["value"]), float(b["floor"])))
    return samples


def summary(better, pairs):
    values = [v for v, _ in pairs]
    floors = [f for _, f in pairs]
    if better == "loss":
        clean = sum(1 for v in values if v == 0)
        return {"value": statistics.median(values), "floor": statistics.median(floors),
                "ratio": None, "spread": f"{min(values):g}..{max(values):g}", "clean": f"{clean}/{len(values)}"}
    ratios = [v / f for v, f in pairs if f > 0]
    return {"value": statistics.median(values), "floor": statistics.median(floors),
            "ratio": statistics.median(ratios) if ratios else None,
            "spread": f"{min(ratios):.2f}..{max(ratios):.2f}" if ratios else "-", "clean": None}


def fmt(x):
    if x is None:
        return "-"
    return f"{x:.3g}" if abs(x) < 1000 else f"{x:,.0f}"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        text = f.read()
    m = re.search(r"model name\s*:\s*(.*)", text)
    if m:
        model = m.group(1)
    avx = sorted(set(re.findall(r"\b(avx2|avx512[a-z]*)\b", text)))
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    with open("/proc/sys/net/core/rmem_max") as f:
        rmem = f.read().strip()
    return [f"Machine: {model}, {os.cpu_count()} CPUs, Linux {platform.release()}; "
            f"CPU features: {' '.join(avx) or 'none of AVX2/AVX-512'}; net.core.rmem_max {rmem}",
            f"Compiler: {compiler}",
            f"Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--samples")
    ap.add_argument("--before")
    ap.add_argument("--before-label", default="an earlier run of the same benchmarks")
    ap.add_argument("--command", default="bench/run")
    ap.add_argument("inputs", nargs="+")
    args = ap.parse_args()
    samples = load_samples(args.inputs)
    if args.samples:
        with open(args.samples, "w") as f:
            json.dump({"benchmarks": [{"name": k, "value": v, "floor": fl} for k, p in samples.items() for v, fl in p]}, f)
    before = load_samples([args.before]) if args.before else {}

    header = ["row", "unit", "measured", "floor", "floor is", "ratio", "spread", "runs without loss"]
    if before:
        header.insert(6, "ratio before")
    lines = []
    missed = []
    for key in sorted(samples, key=lambda k: (row_of(k) or (k, 99))[1]):
        r = row_of(key)
        if not r:
            continue
        _, _, label, unit, floor, better, target = r
        s = summary(better, samples[key])
        ratio = fmt(s["ratio"])
        if target is not None and s["ratio"] is not None:
            ratio += f" ({'≥' if better == 'higher' else '≤'} {target})"
            if (s["ratio"] < target) if better == "higher" else (s["ratio"] > target):
                missed.append(f"- {label.strip()}: {fmt(s['ratio'])} misses {target}: {limit_of(label)}")
        cells = [label, unit, fmt(s["value"]), fmt(s["floor"]), floor, ratio, s["spread"], s["clean"] or ""]
        if before:
            b = summary(better, before[key]) if key in before else None
            cells.insert(6, (b["clean"] + " clean, median " + fmt(b["value"])) if b and better == "loss"
                         else fmt(b["ratio"]) if b else "-")
        lines.append(cells)

    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    table += ["| " + " | ".join(c) + " |" for c in lines]
    print("\n".join(table))
    if args.out:
        doc = ["# Performance", ""] + [f"- {m}" for m in machine()] + [
            f"- Command: `{args.command}`", "",
            "Each row is a ratio of the library's figure to a floor measured in the same run, on the same",
            "machine, repeated; the table gives the medians and the spread (smallest..largest ratio) of the",
            "repetitions. The machine these figures come from is shared and noisy: the ratios, not the",
            "absolute times, are the claims. Ratios of throughputs (rates, MiB/s) are better when higher; of",
            "times, when lower. Loss rows give the median count of lost datagrams and how many runs lost none.",
            ] + ([f"The column ratio before holds {args.before_label}."] if before else []) + [""] + table + [""]
        if missed:
            doc += ["## Targets missed, and what limits them", ""] + missed + [""]
        doc += kept_sections(args.out)
        with open(args.out, "w") as f:
            f.write("\n".join(doc))


# Sections other scripts measure (bench/bridge.sh needs namespaces and
# root) are kept from the file as it was, from their heading on.
KEPT_HEADINGS = ("## vorex-bridge",)


def kept_sections(path):
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    starts = [i for i, line in enumerate(lines) if line.startswith(KEPT_HEADINGS)]
    return lines[starts[0]:] + [""] if starts else []


if __name__ == "__main__":
    main()
