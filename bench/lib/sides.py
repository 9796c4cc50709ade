"""Measures recorders side by side over one span, and sums rounds of such spans up.

  sides.py measure SECONDS CHANNELS RESULTS ROUND SIDE...
  sides.py summary RESULTS

A SIDE is LABEL:PIDS:SERVERS:DIR:BYTES_PER_S[:SLACK]; PIDS and SERVERS are comma-separated
(SERVERS may be empty: a side without a sound server of its own). Every process counts with
everything it started (a pipeline such as pacat | lame), and a side's servers do that side's
work, so their CPU is in the side's share and also shown on its own. DIR holds one sub-folder
per channel; the side has recorded only when every channel's files grew at its real-time
rate without silence (outputs.py), and the seconds each channel recorded are printed.

measure prints one row per side and appends one JSON line per side to RESULTS (label, channels,
round, CPU and memory per channel, seconds recorded, verified, load average). summary prints,
per channel count and side, the median and range of the CPU per channel over the rounds, and
the median and range of each side's CPU to the first side's within the same round (pairs
measured at the same time are the only ones compared)."""
import json, os, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outputs  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def tree(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children(p)
    return found


def ticks(pid):
    """User and system time of the process and of the children it has waited for."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(v) for v in fields[11:15])
    except (OSError, IndexError):
        return 0


def status_kib(pid, field, name="status"):
    try:
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_sum(pids, fn):
    return sum(fn(q) for p in pids for q in tree(p))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def parse_side(text):
    label, pids, servers, folder, rate, *slack = text.split(":")
    as_pids = lambda s: [int(p) for p in s.split(",") if p]
    return {"label": label, "pids": as_pids(pids), "servers": as_pids(servers), "dir": folder,
            "rate": float(rate), "slack": float(slack[0]) if slack else 0.0}


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def measure(seconds, channels, results, round_no, sides):
    sides = [parse_side(s) for s in sides]
    before = outputs.sizes([s["dir"] for s in sides])
    for s in sides:
        s["t0"] = tree_sum(s["pids"], ticks)
        s["s0"] = tree_sum(s["servers"], ticks)
        s["rss_samples"] = []
    start = time.monotonic()
    left = seconds
    while left > 0:
        step = min(10.0, left)
        time.sleep(step)
        left -= step
        for s in sides:
            s["rss_samples"].append(tree_sum(s["pids"], lambda p: status_kib(p, "VmRSS")) / 1024)
    for s in sides:
        s["t1"] = tree_sum(s["pids"], ticks)
        s["s1"] = tree_sum(s["servers"], ticks)
        s["rss"] = tree_sum(s["pids"], lambda p: status_kib(p, "VmRSS"))
        s["pss"] = tree_sum(s["pids"], lambda p: status_kib(p, "Pss", "smaps_rollup"))
        s["alive"] = all(alive(p) for p in s["pids"])
    span = time.monotonic() - start
    after = outputs.sizes([s["dir"] for s in sides])
    load = load_average()
    for s in sides:
        own = (s["t1"] - s["t0"]) / HZ / span
        server = (s["s1"] - s["s0"]) / HZ / span
        recorded = outputs.recorded(before, after, span, channels, s["label"], s["dir"], s["rate"], s["slack"])
        verified = s["alive"] and recorded["ok"]
        row = {"label": s["label"], "channels": channels, "round": round_no, "span": span,
               "cpu": 100 * (own + server) / channels, "server": 100 * server / channels,
               "rss": s["rss"] / 1024 / channels, "pss": s["pss"] / 1024 / channels,
               "recordedMin": recorded["min"], "recordedMax": recorded["max"], "verified": verified, "load": load}
        print("%-4d %-3d %-8s %10.2f %10.2f %13.1f %13.1f  %8.1f-%-8.1f %-9s %-15s %s" % (
            channels, round_no, s["label"], row["cpu"], row["server"], row["rss"], row["pss"],
            row["recordedMin"], row["recordedMax"], "yes" if verified else "NO", load,
            " ".join("%.0f" % v for v in s["rss_samples"])))
        for line in recorded["problems"]:
            print("     " + line)
        if not s["alive"]:
            print("     %s: a process ended during the span" % s["label"])
        with open(results, "a") as f:
            f.write(json.dumps(row) + "\n")
    sys.stdout.flush()


def header():
    print("%-4s %-3s %-8s %10s %10s %13s %13s  %-17s %-9s %-15s %s" % (
        "N", "rnd", "who", "CPU %/chan", "server %", "RSS MiB/chan", "PSS MiB/chan", "recorded s/chan",
        "verified", "load 1/5/15", "RSS MiB of the side at each sample"))


def spread(values, fmt="%.2f"):
    if not values:
        return "-"
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values), max(values))


def summary(results):
    rows = [json.loads(line) for line in open(results) if line.strip()]
    print("median (range) over the rounds; ratio: the side's CPU to %s's in the same round, above 1 costs more"
          % (rows[0]["label"] if rows else "the first side"))
    print("%-4s %-8s %-24s %-24s %-24s %-10s %s" % ("N", "who", "CPU %/chan", "PSS MiB/chan", "CPU ratio",
                                                     "verified", "load 1/5/15 of the rounds"))
    first = rows[0]["label"] if rows else ""
    for n in sorted({r["channels"] for r in rows}):
        labels = []
        for r in rows:
            if r["channels"] == n and r["label"] not in labels:
                labels.append(r["label"])
        base = {r["round"]: r for r in rows if r["channels"] == n and r["label"] == first}
        for label in labels:
            mine = [r for r in rows if r["channels"] == n and r["label"] == label]
            ratios = [r["cpu"] / base[r["round"]]["cpu"] for r in mine
                      if r["round"] in base and base[r["round"]]["cpu"] > 0 and r["verified"]
                      and base[r["round"]]["verified"]]
            verified = "%d of %d" % (sum(r["verified"] for r in mine), len(mine))
            print("%-4d %-8s %-24s %-24s %-24s %-10s %s" % (
                n, label, spread([r["cpu"] for r in mine if r["verified"]]),
                spread([r["pss"] for r in mine if r["verified"]], "%.1f"),
                spread(ratios) if label != first else "1", verified, "; ".join(r["load"] for r in mine)))


def main():
    if sys.argv[1] == "measure":
        measure(float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6:])
    elif sys.argv[1] == "header":
        header()
    else:
        summary(sys.argv[2])
    return 0


sys.exit(main())
