// A day of one channel's segments on a time axis: each segment as long as the audio it holds
// (a short or still growing one ends where its audio ends), so that a stretch nothing was
// recorded in shows as a gap, and the audio a segment lacks against its hour (up to the next
// segment, the next hour or now) is marked. The axis shows the whole day, an hour or ten
// minutes, with a grid; a narrower view moves earlier or later and opens on the segment
// being played.
import { useState } from 'preact/hooks';
import type { Segment } from './api';
import { bytesText, clockText, dayClockText, secondsOfDay } from './format';
import { serverNow } from './ServerClock';

const daySeconds = 86400;

interface Zoom {
  label: string;
  seconds: number; // the length of the view
  grid: number; // seconds between two grid lines
  labelEvery: number; // grid lines between two labels
}

const zooms: Zoom[] = [
  { label: 'Day', seconds: daySeconds, grid: 3600, labelEvery: 3 },
  { label: 'Hour', seconds: 3600, grid: 300, labelEvery: 2 },
  { label: '10 min', seconds: 600, grid: 60, labelEvery: 2 },
];

// The seconds a segment is drawn with: its audio's length; one that cannot be read gets only
// a marker, never the rest of its hour.
export const drawnSeconds = (s: Segment) => (s.durationSeconds > 0 ? s.durationSeconds : 0);

export function lengthText(s: Segment) {
  return s.durationSeconds > 0 ? clockText(Math.round(s.durationSeconds)) : '\u2014';
}

// Shorter than this, a shortfall is the rounding of a segment's end, not missing audio.
const gapSeconds = 1;

// Where the day's segments lack audio: from the end of each one's audio to where it should
// reach (the next segment's start or the end of its hour, and no later than now).
export function gapsOf(segments: Segment[], date: string): { from: number; to: number }[] {
  const now = serverNow();
  const gaps: { from: number; to: number }[] = [];
  segments.forEach((s, i) => {
    const start = secondsOfDay(s.time);
    if (start === null || s.durationSeconds <= 0) return;
    const next = segments.slice(i + 1).map((n) => secondsOfDay(n.time)).find((t) => t !== null && t > start);
    let until = Math.min((Math.floor(start / 3600) + 1) * 3600, next ?? Infinity);
    if (date === now.date) until = Math.min(until, now.seconds);
    const end = start + s.durationSeconds;
    if (until - end >= gapSeconds) gaps.push({ from: end, to: until });
  });
  return gaps;
}

export function Timeline({
  segments,
  date,
  colour,
  current,
  timeText,
  onPick,
}: {
  segments: Segment[];
  date: string;
  colour: string;
  current: Segment | null;
  timeText: (time: string) => string;
  onPick: (s: Segment) => void;
}) {
  const [zoom, setZoom] = useState(zooms[0]);
  const [from, setFrom] = useState(0);

  // A narrower view opens where the segment being played (else the first one) starts.
  const choose = (z: Zoom) => {
    const anchor = secondsOfDay((current ?? segments[0])?.time ?? '') ?? 0;
    setZoom(z);
    setFrom(Math.floor(anchor / z.seconds) * z.seconds);
  };
  const move = (steps: number) => setFrom((f) => Math.min(daySeconds - zoom.seconds, Math.max(0, f + steps * zoom.seconds)));
  const to = from + zoom.seconds;
  const percent = (seconds: number) => ((seconds - from) / zoom.seconds) * 100;

  const lines: number[] = [];
  for (let t = from; t <= to; t += zoom.grid) lines.push(t);

  return (
    <div class="timeline" style={{ '--channel-colour': colour }} data-testid="timeline">
      <div class="timeline-tools">
        <div class="zoom" role="group" aria-label="Timeline zoom">
          {zooms.map((z) => (
            <button key={z.label} class="secondary" aria-pressed={z === zoom} onClick={() => choose(z)}>
              {z.label}
            </button>
          ))}
        </div>
        {zoom.seconds < daySeconds && (
          <div class="zoom-move">
            <button class="secondary" onClick={() => move(-1)} disabled={from <= 0} aria-label="Earlier">
              {'\u25c0'}
            </button>
            <span data-testid="timeline-window">
              {`${dayClockText(from).slice(0, 5)}\u2013${to >= daySeconds ? '24:00' : dayClockText(to).slice(0, 5)}`}
            </span>
            <button class="secondary" onClick={() => move(1)} disabled={to >= daySeconds} aria-label="Later">
              {'\u25b6'}
            </button>
          </div>
        )}
      </div>
      <div class="timeline-track" data-testid="timeline-track">
        {lines.map((t) => (
          <span key={t} class="timeline-grid" style={{ left: `${percent(t)}%` }} aria-hidden="true" />
        ))}
        {gapsOf(segments, date).map((g) => {
          if (g.to < from || g.from >= to) return null;
          const left = Math.max(g.from, from);
          const text = `No audio from ${dayClockText(g.from)} to ${dayClockText(g.to)} (${clockText(Math.round(g.to - g.from))})`;
          return (
            <span
              key={g.from}
              class="timeline-gap"
              style={{ left: `${percent(left)}%`, width: `${percent(Math.min(g.to, to)) - percent(left)}%` }}
              title={text}
              role="img"
              aria-label={text}
              data-testid="timeline-gap"
              data-from={g.from}
              data-to={g.to}
            />
          );
        })}
        {segments.map((s) => {
          const start = secondsOfDay(s.time);
          if (start === null) return null;
          const end = start + drawnSeconds(s);
          if (end < from || start >= to) return null;
          const left = Math.max(start, from);
          return (
            <button
              key={s.segment}
              class={`timeline-segment ${current?.segment === s.segment ? 'current' : ''}`}
              style={{ left: `${percent(left)}%`, width: `${percent(Math.min(end, to)) - percent(left)}%` }}
              title={`${timeText(s.time)}, ${lengthText(s)}, ${bytesText(s.sizeBytes)}`}
              aria-label={`Segment ${timeText(s.time)}, ${lengthText(s)}, ${bytesText(s.sizeBytes)}`}
              data-segment={s.time}
              onClick={() => onPick(s)}
            />
          );
        })}
      </div>
      <div class="timeline-hours" aria-hidden="true">
        {lines
          .filter((_, i) => i % zoom.labelEvery === 0)
          .map((t) => (
            <span key={t} style={{ left: `${percent(t)}%` }}>
              {t >= daySeconds ? '24:00' : dayClockText(t).slice(0, 5)}
            </span>
          ))}
      </div>
    </div>
  );
}
