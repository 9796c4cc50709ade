"""Checks that a recorder really recorded during a measured span: the bytes each channel's
files grew by, against the real-time rate, and for WAV files the seconds of that growth that
are silent (padding instead of the fed tone).

  outputs.py snap OUT.json DIR...            sizes of every file below the folders
  outputs.py check BEFORE.json AFTER.json SECONDS CHANNELS LABEL=DIR=BYTES_PER_S[=SLACK]...

Every sub-folder of DIR is one channel. SLACK is how many bytes a writer may hold back (one
that writes its file in pieces of that size grows in steps); the growth may miss the rate by
5 % or by SLACK, whichever is more. check prints one summary line per LABEL and a line
for every channel that is off, and exits 1 when any is."""
import json, os, struct, sys, warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

SILENT = 0.01  # RMS below 1 % of full scale: nothing was recorded
TOLERANCE = 0.05


def sizes(dirs):
    out = {}
    for d in dirs:
        for root, _, files in os.walk(d):
            for f in files:
                if f.endswith(".dat"):
                    continue  # side files (waveforms) say nothing about the audio
                p = os.path.join(root, f)
                try:
                    out[p] = os.path.getsize(p)
                except OSError:
                    pass
    return out


def wav_layout(path):
    """(offset of the sample data, bytes per sample, bytes per frame, rate) or None."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        return None
    pos, fmt = 12, None
    while pos + 8 <= len(head):
        cid, size = head[pos:pos + 4], struct.unpack("<I", head[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            _, ch, rate, _, align, bits = struct.unpack("<HHIIHH", head[pos + 8:pos + 24])
            fmt = (bits // 8, align, rate)
        if cid == b"data":
            return (pos + 8,) + fmt if fmt else None
        pos += 8 + size + (size & 1)
    return None


def silent_seconds(path, start, end):
    layout = wav_layout(path)
    if layout is None:
        return None
    data, width, align, rate = layout
    start = max(start, data)
    start += (align - (start - data) % align) % align
    second = align * rate
    full = float(1 << (8 * width - 1))
    silent = 0
    with open(path, "rb") as f:
        f.seek(start)
        left = end - start
        while left >= align:
            chunk = f.read(min(second, left - left % align))
            if not chunk:
                break
            left -= len(chunk)
            chunk = chunk[:len(chunk) - len(chunk) % align]
            if audioop.rms(chunk, width) / full < SILENT:
                silent += len(chunk) / second
    return silent


def recorded(before, after, seconds, channels, label, folder, rate, slack=0.0):
    """The seconds of audio each channel's files grew by (their growth at the rate), and the
    channels that are off: {"ok", "min", "max", "silent", "problems"}."""
    chans = sorted(c for c in os.listdir(folder) if os.path.isdir(os.path.join(folder, c)))
    lengths, silent_total, bad = [], 0.0, []
    for c in chans:
        prefix = os.path.join(folder, c) + os.sep
        added, silent, checked = 0, 0.0, False
        for p, size in after.items():
            if not p.startswith(prefix):
                continue
            was = before.get(p, 0)
            added += max(0, size - was)
            if p.endswith(".wav"):
                s = silent_seconds(p, was, size)
                if s is not None:
                    silent += s
                    checked = True
        expected = seconds * rate
        lengths.append(added / rate)
        silent_total += silent
        if abs(added - expected) > max(TOLERANCE * expected, slack) or silent >= 1:
            bad.append("%s %s: %.1f s recorded in %.1f s (%.1f %% of %d B/s)%s" % (
                label, c, added / rate, seconds, 100 * added / expected, rate,
                ", %.0f s silent" % silent if checked else ""))
    if len(chans) < channels:
        bad.append("%s: %d channel folders for %d channels" % (label, len(chans), channels))
    return {"ok": not bad, "min": min(lengths) if lengths else 0.0, "max": max(lengths) if lengths else 0.0,
            "silent": silent_total, "problems": bad}


def check(before, after, seconds, channels, specs):
    ok = True
    for spec in specs:
        label, folder, rate, *slack = spec.split("=")
        got = recorded(before, after, seconds, channels, label, folder, float(rate), float(slack[0]) if slack else 0.0)
        print("     %s: %d channels recorded %.1f-%.1f s each over %.0f s; %.0f s silent" % (
            label, channels, got["min"], got["max"], seconds, got["silent"]))
        for line in got["problems"]:
            print("  " + line)
        ok = ok and got["ok"]
    return ok


def main():
    if sys.argv[1] == "snap":
        with open(sys.argv[2], "w") as f:
            json.dump(sizes(sys.argv[3:]), f)
        return 0
    load = lambda p: json.load(open(p))
    ok = check(load(sys.argv[2]), load(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6:])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
