// A segment's waveform, drawn from its side file (a 24-byte header of six little-endian
// 32-bit integers: version, flags, sample rate, frames per point, point count, channels; then
// one signed byte minimum and maximum per point), with a playhead that follows the player.
// A click, or the arrow keys, seek; a drag (or the playhead marked as start and end) selects
// a stretch, which downloads as a clip cut by the logger in the segment's own format.
import { useEffect, useRef, useState } from 'preact/hooks';
import { checkDownload, exportUrl, failureText, waveformUrl, type SegmentRef } from './api';
import { clockText, dayClockText, preciseClockText } from './format';

interface Peaks {
  seconds: number;
  points: Int8Array;
}

interface Selection {
  start: number;
  end: number;
}

const headerBytes = 24;
const keyStepSeconds = 5;
// A press that moves less than this far (in CSS pixels) is a click, not a drag.
const dragThreshold = 4;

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

// startOfDay: the segment's start as seconds of the server's day (from its name), so that the
// player can say which wall-clock time a position is; null when the name gives none.
export function Waveform({
  media,
  audio,
  startOfDay,
}: {
  media: SegmentRef;
  audio: HTMLAudioElement | null;
  startOfDay: number | null;
}) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [peaks, setPeaks] = useState<Peaks | null>(null);
  const [note, setNote] = useState('Loading the waveform\u2026');
  const [position, setPosition] = useState(0);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [exportNote, setExportNote] = useState('');
  const [exporting, setExporting] = useState(false);
  const drag = useRef<{ x: number; at: number; moved: boolean } | null>(null);
  // The position under the pointer while it hovers over the waveform.
  const [hover, setHover] = useState<number | null>(null);
  const wallClock = (seconds: number) => (startOfDay === null ? '' : dayClockText(startOfDay + seconds));

  useEffect(() => {
    let alive = true;
    setPeaks(null);
    setNote('Loading the waveform\u2026');
    fetch(waveformUrl(media), { credentials: 'same-origin' })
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
  }, [media.channel, media.segment]);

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

  const timeAt = (e: PointerEvent) => {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    return Math.min(Math.max(0, (e.clientX - box.left) / box.width), 1) * duration();
  };

  const select = (a: number, b: number) => {
    setSelection(a === b ? null : { start: Math.min(a, b), end: Math.max(a, b) });
    setExportNote('');
  };

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
    drag.current = { x: e.clientX, at: timeAt(e), moved: false };
  };

  const onPointerMove = (e: PointerEvent) => {
    setHover(timeAt(e));
    const d = drag.current;
    if (!d) return;
    if (!d.moved && Math.abs(e.clientX - d.x) < dragThreshold) return;
    d.moved = true;
    select(d.at, timeAt(e));
  };

  const onPointerUp = (e: PointerEvent) => {
    const d = drag.current;
    drag.current = null;
    if (d && !d.moved) seekTo(timeAt(e));
  };

  const markStart = () => select(position, selection && selection.end > position ? selection.end : duration());
  const markEnd = () => select(selection && selection.start < position ? selection.start : 0, position);

  const download = async () => {
    if (!selection) return;
    const url = exportUrl(media, selection.start, selection.end);
    setExporting(true);
    setExportNote('');
    try {
      await checkDownload(url);
      // The browser saves it under the name the logger gives it.
      const link = document.createElement('a');
      link.href = url;
      link.download = '';
      document.body.appendChild(link);
      link.click();
      link.remove();
    } catch (e) {
      setExportNote(`The selection cannot be downloaded: ${failureText(e)}`);
    } finally {
      setExporting(false);
    }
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
  const percent = (seconds: number) => (total > 0 ? Math.min(100, (seconds / total) * 100) : 0);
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
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={() => (drag.current = null)}
        onPointerLeave={() => setHover(null)}
        onKeyDown={onKey}
        data-testid="waveform"
      >
        <canvas ref={canvasRef} data-drawn={peaks ? 'yes' : 'no'} />
        {selection && (
          <span
            class="selection"
            style={{ left: `${percent(selection.start)}%`, width: `${percent(selection.end) - percent(selection.start)}%` }}
            data-testid="selection"
          />
        )}
        <span class="playhead" style={{ left: `${fraction * 100}%` }} data-testid="playhead" data-position={position.toFixed(3)} />
        {hover !== null && startOfDay !== null && (
          <span class="cursor-time" style={{ left: `${percent(hover)}%` }} data-testid="cursor-time">
            {wallClock(hover)}
          </span>
        )}
      </div>
      {startOfDay !== null && (
        <p class="wall-clock" data-testid="wall-clock">
          {wallClock(position)} <span class="muted small">server time</span>
        </p>
      )}
      <p class="muted small">
        {note ||
          `${clockText(position)} / ${clockText(total)} \u2014 click the waveform or use the arrow keys to seek; drag across it to select`}
      </p>
      <div class="selection-bar">
        <button class="secondary" onClick={markStart} disabled={total <= 0}>
          Start at playhead
        </button>
        <button class="secondary" onClick={markEnd} disabled={total <= 0}>
          End at playhead
        </button>
        <span data-testid="selection-times" aria-live="polite">
          {selection
            ? `Selection ${preciseClockText(selection.start)} \u2013 ${preciseClockText(selection.end)} (${preciseClockText(selection.end - selection.start)})`
            : 'No selection'}
        </span>
        <button onClick={download} disabled={!selection || exporting} data-testid="download-selection">
          Download selection
        </button>
        {selection && (
          <button class="secondary" onClick={() => select(0, 0)}>
            Clear
          </button>
        )}
      </div>
      {exportNote && (
        <p class="error" role="alert" data-testid="export-error">
          {exportNote}
        </p>
      )}
    </div>
  );
}
