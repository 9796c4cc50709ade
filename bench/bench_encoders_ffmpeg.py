#!/usr/bin/env python3
"""Our MP3, MP2 and Ogg Vorbis writers beside ffmpeg encoding the same input with the same
library at the same bit rate, each pinned to one core.

Makes 60 s of 48 kHz stereo test audio (two tones with noise), then per format runs
bench_encoders on it (one 60 s segment: the writer's own figure from the benchmark loop,
the library alone on the same blocks, and the whole process as ffmpeg is measured) and
ffmpeg -threads 1. Prints times real time (for whole processes: 60 s over their user +
system time) and the peak resident memory.

ffmpeg's libvorbis wrapper switches libvorbis's bit-rate management off when no minimum or
maximum is given; the Ogg writer keeps it on (an average bit rate that libvorbis holds),
which costs libvorbis several times the work: compare the writer with the library alone.

Usage: bench_encoders_ffmpeg.py [path/to/bench_encoders]   (default: build/bench/bench_encoders)
Files go to $VEXMORA_BENCH_DIR (default: a new temporary folder)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SECONDS = 60
RUNS = 3          # each figure is the median of this many runs
RATE = 48000
KBPS = 256
# Each writer's settings, given to ffmpeg's wrapper of the same library: LAME quality 2,
# joint stereo, no tag frame; TwoLAME plain stereo; libvorbis at an average bit rate.
FORMATS = [
    ("mp3", 0, ["-c:a", "libmp3lame", "-b:a", f"{KBPS}k", "-compression_level", "2", "-write_xing", "0"]),
    ("mp2", 1, ["-c:a", "libtwolame", "-b:a", f"{KBPS}k", "-mode", "stereo"]),
    ("ogg", 2, ["-c:a", "libvorbis", "-b:a", f"{KBPS}k"]),
]


def timed(command, env=None):
    """Runs the command pinned to CPU 0; returns (user + system seconds, peak RSS in MiB, stdout)."""
    pin = ["taskset", "-c", "0"] if shutil.which("taskset") else []
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(pin + command, env=env, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise subprocess.CalledProcessError(process.returncode, command)
        out.seek(0)
        return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, out.read().decode()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "bench", "bench_encoders")
    work = os.environ.get("VEXMORA_BENCH_DIR") or tempfile.mkdtemp(prefix="vexmora-bench-")
    source = os.path.join(work, "input.f32")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc=exprs=0.4*sin(2*PI*220*t)+0.1*(random(0)-0.5)|0.4*sin(2*PI*330*t)+0.1*(random(1)-0.5)"
                    f":s={RATE}:d={SECONDS}", "-f", "f32le", "-c:a", "pcm_f32le", source], check=True)

    env = dict(os.environ, VEXMORA_BENCH_INPUT=source, VEXMORA_BENCH_DIR=work)
    print(f"{SECONDS} s of {RATE} Hz stereo at {KBPS} kbit/s, one core")
    print(f"{'format':6} {'writer x':>9} {'library x':>10} {'process x':>10} {'ffmpeg x':>9}   {'writer heap':>11}"
          f" {'steady allocs/block':>19} {'process RSS':>11} {'ffmpeg RSS':>10}")

    def bench_run(which, codec):
        seconds, rss, stdout = timed([bench, f"--benchmark_filter={which}/codec:{codec}/", "--benchmark_min_time=0.01",
                                      f"--benchmark_repetitions={RUNS}", "--benchmark_report_aggregates_only=true",
                                      "--benchmark_format=json"], env)
        median = next(b for b in json.loads(stdout)["benchmarks"] if b.get("aggregate_name") == "median")
        return seconds / RUNS, rss, median

    for name, codec, ffmpeg_args in FORMATS:
        seconds, rss, run = bench_run("EncodingWriter", codec)
        library = bench_run("LibraryAlone", codec)[2]
        out = os.path.join(work, "ffmpeg." + name)
        ffmpeg = sorted(timed(["ffmpeg", "-nostdin", "-threads", "1", "-v", "error", "-y", "-f", "f32le", "-ar", str(RATE),
                               "-ac", "2", "-i", source] + ffmpeg_args + [out]) for _ in range(RUNS))
        ff_seconds, ff_rss = ffmpeg[RUNS // 2][0], max(r[1] for r in ffmpeg)
        print(f"{name:6} {run['x_realtime']:9.1f} {library['x_realtime']:10.1f} {SECONDS / seconds:10.1f} "
              f"{SECONDS / ff_seconds:9.1f}   "
              f"{run['writer_heap_KiB']:8.0f} KiB {run['allocs_per_block']:19.2f} {rss:7.1f} MiB {ff_rss:6.1f} MiB")
    print(f"(process RSS includes the {os.path.getsize(source) / 1048576:.0f} MiB input the benchmark holds in memory)")


if __name__ == "__main__":
    main()
