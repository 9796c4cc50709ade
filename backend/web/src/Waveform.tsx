// A segment's waveform, drawn from its side file (a 24-byte header of six little-endian
// 32-bit integers: version, flags, sample rate, frames per point, point count, channels; then
// one signed byte minimum and maximum per point), with a playhead that follows the player.
// A click, or the arrow keys, seek.
import { useEffect, useRef, useState } from 'preact/hooks';
import { waveformUrl } from './api';
import { clockText } from './format';

interface Peaks {
  seconds: number;
  points: Int8Array;
}

const headerBytes = 24;
const keyStepSeconds = 5;

export function parseWaveform(buffer: ArrayBuffer): Peaks | null {
  if (buffer.byteLength < headerBytes) return null;
  const view = new DataView(buffer);
  const rate = view.getInt32(8, true);
  const framesPerPoint = view.getInt32(12, true);
  const count = view.getInt32(16, true);
  if (rate <= 0 || framesPerPoint <= 0 || count < 0) return null;
  const available = Math.min(count, Math.floor((buffer.byteLength - headerBytes) / 2));
  return { seconds: (available * framesPerPoint) / rate, points: new Int8Array(buffer, headerBytes, available * 2) };
}

function draw(canvas: HTMLCanvasElement, peaks: Peaks) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  if (!g) return;
  g.clearRect(0, 0, width, height);
  const count = peaks.points.length / 2;
  if (count === 0) return;
  g.fillStyle = getComputedStyle(canvas).color;
  const mid = height / 2;
  for (let x = 0; x < width; x++) {
    const from = Math.floor((x * count) / width);
    const to = Math.max(from + 1, Math.floor(((x + 1) * count) / width));
    let lo = 127;
    let hi = -128;
    for (let i = from; i < to && i < count; i++) {
      lo = Math.min(lo, peaks.points[2 * i]);
      hi = Math.max(hi, peaks.points[2 * i + 1]);
    }
    const top = mid - (hi / 127) * mid;
    const bottom = mid - (lo / 127) * mid;
    g.fillRect(x, top, 1, Math.max(1, bottom - top));
  }
}

export function Waveform({ path, audio }: { path: string; audio: HTMLAudioElement | null }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [peaks, setPeaks] = useState<Peaks | null>(null);
  const [note, setNote] = useState('Loading the waveform\u2026');
  const [position, setPosition] = useState(0);

  useEffect(() => {
    let alive = true;
    setPeaks(null);
    setNote('Loading the waveform\u2026');
    fetch(waveformUrl(path), { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(r.status === 404 ? 'No waveform data for this segment' : `${r.status} ${r.statusText}`))))
      .then((buffer) => {
        if (!alive) return;
        const parsed = parseWaveform(buffer);
        setPeaks(parsed);
        setNote(parsed ? '' : 'The waveform data is not readable');
      })
      .catch((e: Error) => alive && setNote(e.message));
    return () => {
      alive = false;
    };
  }, [path]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !peaks) return;
    draw(canvas, peaks);
    const observer = new ResizeObserver(() => draw(canvas, peaks));
    observer.observe(canvas);
    return () => observer.disconnect();
  }, [peaks]);

  const duration = () => (audio && Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : (peaks?.seconds ?? 0));

  // The playhead follows the player every frame while it plays, and on every seek.
  useEffect(() => {
    if (!audio) return;
    let frame = 0;
    const follow = () => {
      setPosition(audio.currentTime);
      if (!audio.paused) frame = requestAnimationFrame(follow);
    };
    const onPlay = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(follow);
    };
    const onMove = () => setPosition(audio.currentTime);
    audio.addEventListener('play', onPlay);
    audio.addEventListener('timeupdate', onMove);
    audio.addEventListener('seeked', onMove);
    return () => {
      cancelAnimationFrame(frame);
      audio.removeEventListener('play', onPlay);
      audio.removeEventListener('timeupdate', onMove);
      audio.removeEventListener('seeked', onMove);
    };
  }, [audio]);

  const seekTo = (seconds: number) => {
    if (!audio) return;
    audio.currentTime = Math.min(Math.max(0, seconds), duration());
    setPosition(audio.currentTime);
  };

  const onClick = (e: MouseEvent) => {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    seekTo(((e.clientX - box.left) / box.width) * duration());
  };

  const onKey = (e: KeyboardEvent) => {
    const moves: Record<string, number> = {
      ArrowLeft: position - keyStepSeconds,
      ArrowRight: position + keyStepSeconds,
      Home: 0,
      End: duration(),
    };
    if (e.key in moves) {
      e.preventDefault();
      seekTo(moves[e.key]);
    }
  };

  const total = duration();
  const fraction = total > 0 ? Math.min(1, position / total) : 0;
  return (
    <div class="waveform-box">
      <div
        class="waveform"
        role="slider"
        tabIndex={0}
        aria-label="Playback position"
        aria-valuemin={0}
        aria-valuemax={Math.round(total)}
        aria-valuenow={Math.round(position)}
        aria-valuetext={`${clockText(position)} of ${clockText(total)}`}
        onClick={onClick}
        onKeyDown={onKey}
        data-testid="waveform"
      >
        <canvas ref={canvasRef} data-drawn={peaks ? 'yes' : 'no'} />
        <span class="playhead" style={{ left: `${fraction * 100}%` }} data-testid="playhead" data-position={position.toFixed(3)} />
      </div>
      <p class="muted small">
        {note || `${clockText(position)} / ${clockText(total)} \u2014 click the waveform or use the arrow keys to seek`}
      </p>
    </div>
  );
}
