// The archive: pick a channel and a day (with its segment count), see the day's segments on a
// 24-hour timeline and in a list with their sizes, play one with its waveform, download it.
// Segment names are the server's local wall-clock time, so times are shown as they stand.
// Below, a stretch of the channel across segments is exported as one file.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText, segmentUrl, type Segment, type SegmentDay } from './api';
import { inSettingsOrder, lookOf, useChannelLooks } from './channelLooks';
import type { LiveEvents } from './events';
import { bytesText, nominalSeconds, secondsOfDay } from './format';
import { SpanExport } from './SpanExport';
import { VideoPlayer } from './VideoPlayer';
import { Waveform } from './Waveform';

const daySeconds = 86400;

const downloadName = (channel: string, s: Segment) => `${channel}_${s.date}_${s.time}.${s.format}`;

function timeText(time: string) {
  return secondsOfDay(time) === null ? time : time.replace(/-/g, ':');
}

export function Archive({ events, embedded = false }: { events: LiveEvents; embedded?: boolean }) {
  const [known, setKnown] = useState<string[]>([]);
  const [channel, setChannel] = useState(() => new URLSearchParams(location.search).get('channel') ?? '');
  // What the channel field holds while it is being typed; it counts once committed.
  const [draft, setDraft] = useState(channel);
  const field = useRef<HTMLInputElement>(null);
  const [days, setDays] = useState<SegmentDay[] | null>(null);
  const [date, setDate] = useState('');
  const [segments, setSegments] = useState<Segment[] | null>(null);
  const [playing, setPlaying] = useState<Segment | null>(null);
  const [error, setError] = useState('');
  const [purges, setPurges] = useState(0);
  const looks = useChannelLooks();
  const ordered = inSettingsOrder(known, looks);

  useEffect(() => {
    api.recordingState().then(
      (state) => {
        const ids = Object.keys(state).sort();
        setKnown(ids);
        // A field that is being typed in keeps what is typed; the first channel is only a
        // suggestion for an untouched field.
        const typing = field.current !== null && document.activeElement === field.current;
        setChannel((c) => c || (typing ? '' : ids[0]) || '');
        if (!typing) setDraft((d) => d || ids[0] || '');
      },
      (e) => setError(failureText(e)),
    );
    return events.subscribe((e) => e.type === 'retentionPurged' && setPurges((n) => n + 1));
  }, [events]);

  useEffect(() => {
    setDays(null);
    if (!channel) return;
    let alive = true;
    api.days(channel).then(
      (list) => {
        if (!alive) return;
        setDays(list);
        setDate((d) => (list.some((x) => x.date === d) ? d : (list[0]?.date ?? '')));
        setError('');
      },
      (e) => alive && setError(failureText(e)),
    );
    return () => {
      alive = false;
    };
  }, [channel, purges]);

  useEffect(() => {
    setSegments(null);
    if (!channel || !date) return;
    let alive = true;
    api.segments(channel, date).then(
      (list) => alive && setSegments([...list].sort((a, b) => a.time.localeCompare(b.time))),
      (e) => alive && setError(failureText(e)),
    );
    return () => {
      alive = false;
    };
  }, [channel, date, purges]);

  return (
    <section class={`archive ${embedded ? 'embedded' : ''}`} aria-labelledby="archive-title">
      <h1 id="archive-title" class={embedded ? 'sr-only' : ''}>
        Archive
      </h1>
      <div class="pickers">
        <label>
          Channel
          <input
            list="archive-channels"
            ref={field}
            value={draft}
            onInput={(e) => setDraft(e.currentTarget.value)}
            // The field's own value: a key pressed before the next render must not commit
            // the text it held before.
            onChange={(e) => setChannel(e.currentTarget.value.trim())}
            onKeyDown={(e) => e.key === 'Enter' && setChannel(e.currentTarget.value.trim())}
            data-testid="archive-channel"
          />
          <datalist id="archive-channels">
            {ordered.map((id) => (
              <option key={id} value={id}>
                {lookOf(looks, id).name}
              </option>
            ))}
          </datalist>
        </label>
        <label>
          Day
          <select value={date} onChange={(e) => setDate(e.currentTarget.value)} disabled={!days?.length} data-testid="archive-day">
            {days?.map((d) => (
              <option key={d.date} value={d.date}>
                {d.date} ({d.segmentCount} {d.segmentCount === 1 ? 'segment' : 'segments'})
              </option>
            ))}
          </select>
        </label>
        <span class="muted small">Times are the logger's local time (server time zone).</span>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {days && days.length === 0 && <p class="muted">No recordings of this channel in the archive.</p>}
      {segments && <Timeline segments={segments} colour={lookOf(looks, channel).colour} current={playing} onPick={setPlaying} />}
      {playing && <Player key={playing.path} segment={playing} channel={channel} name={lookOf(looks, channel).name} />}
      {segments && (
        <table class="segments">
          <caption class="sr-only">Segments of {date}</caption>
          <thead>
            <tr>
              <th scope="col">Start (server time)</th>
              <th scope="col">Format</th>
              <th scope="col">Size</th>
              <th scope="col">
                <span class="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {segments.map((s) => (
              <tr key={s.path} data-segment={s.time} aria-current={playing?.path === s.path ? 'true' : undefined}>
                <td>{timeText(s.time)}</td>
                <td>{s.format.toUpperCase()}</td>
                <td>{bytesText(s.sizeBytes)}</td>
                <td>
                  <div class="actions">
                    <button onClick={() => setPlaying(s)} aria-label={`Play ${timeText(s.time)}`}>
                      Play
                    </button>
                    <a class="button secondary" href={segmentUrl(s.path)} download={downloadName(channel, s)}>
                      Download
                    </a>
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {channel && <SpanExport channel={channel} date={date} firstTime={segments?.[0]?.time} />}
    </section>
  );
}

function Timeline({
  segments,
  colour,
  current,
  onPick,
}: {
  segments: Segment[];
  colour: string;
  current: Segment | null;
  onPick: (s: Segment) => void;
}) {
  return (
    <div class="timeline" style={{ '--channel-colour': colour }} data-testid="timeline">
      <div class="timeline-track">
        {segments.map((s, i) => {
          const start = secondsOfDay(s.time);
          if (start === null) return null;
          // A segment runs at most to the full hour, and never past the start of the next one.
          const next = segments.slice(i + 1).map((n) => secondsOfDay(n.time)).find((t) => t !== null) ?? daySeconds;
          const width = Math.max(0.4, (Math.min(nominalSeconds(s.time), next - start) / daySeconds) * 100);
          return (
            <button
              key={s.path}
              class={`timeline-segment ${current?.path === s.path ? 'current' : ''}`}
              style={{ left: `${(start / daySeconds) * 100}%`, width: `${width}%` }}
              title={`${timeText(s.time)}, ${bytesText(s.sizeBytes)}`}
              aria-label={`Segment ${timeText(s.time)}, ${bytesText(s.sizeBytes)}`}
              onClick={() => onPick(s)}
            />
          );
        })}
      </div>
      <div class="timeline-hours" aria-hidden="true">
        {[0, 3, 6, 9, 12, 15, 18, 21, 24].map((h) => (
          <span key={h} style={{ left: `${(h / 24) * 100}%` }}>
            {String(h).padStart(2, '0')}:00
          </span>
        ))}
      </div>
    </div>
  );
}

function Player({ segment, channel, name }: { segment: Segment; channel: string; name: string }) {
  const [audio, setAudio] = useState<HTMLAudioElement | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    audio?.play().catch((e: Error) => e.name !== 'AbortError' && setError(`Playback did not start: ${e.message}`));
  }, [audio]);

  return (
    <section class="card player" aria-label={`Player for ${segment.date} ${timeText(segment.time)}`} data-testid="player">
      <h2>
        {name}, {segment.date} {timeText(segment.time)} <span class="muted small">(server time)</span>
      </h2>
      {segment.isVideo ? (
        <VideoPlayer segment={segment} downloadName={downloadName(channel, segment)} />
      ) : (
        <>
          <Waveform path={segment.path} audio={audio} startOfDay={secondsOfDay(segment.time)} />
          <audio ref={setAudio} src={segmentUrl(segment.path)} controls preload="auto" onError={() => setError('This segment cannot be played in the browser.')} />
        </>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
