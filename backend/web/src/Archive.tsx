// The archive: pick a channel and a day (with its segment count), see the day's segments on a
// timeline and in a list with their lengths and sizes, play one with its waveform, download
// it. Segment names are the server's local wall-clock time, so times are shown as they stand.
// Below, a stretch of the channel across segments is exported as one file. The screen opens
// on the channel last chosen here, else on the first one (in the settings' order) that has
// recordings.
import { useEffect, useState } from 'preact/hooks';
import { api, failureText, segmentUrl, type Segment, type SegmentDay, type SegmentRef } from './api';
import { inSettingsOrder, lookOf, useChannelLooksRead } from './channelLooks';
import type { LiveEvents } from './events';
import { bytesText, dayClockText, secondsOfDay } from './format';
import { SpanExport } from './SpanExport';
import { lengthText, Timeline } from './Timeline';
import type { VideoPlayer as VideoPlayerType } from './VideoPlayer';
import { Waveform } from './Waveform';

const rememberedKey = 'vexmora.archive.channel';

// A whole segment is named as the logger names a clip or a span export of the same stretch:
// the channel's name, the day and the server times of its start and end.
function downloadName(name: string, s: Segment) {
  const base = name.replace(/[\x00-\x1f\x7f"*/:<>?\\|]/g, '_').replace(/[ .]+$/, '').replace(/^ +/, '') || 'channel';
  const start = secondsOfDay(s.time);
  if (start === null) return `${base}_${s.date}_${s.time}.${s.format}`;
  const at = (seconds: number) => dayClockText(seconds).replace(/:/g, '-');
  return `${base}_${s.date}_${at(start)}_to_${at(start + s.durationSeconds)}.${s.format}`;
}

const mediaOf = (channel: string, s: Segment): SegmentRef => ({ channel, segment: s.segment });

function timeText(time: string) {
  return secondsOfDay(time) === null ? time : time.replace(/-/g, ':');
}

export function Archive({ events, embedded = false }: { events: LiveEvents; embedded?: boolean }) {
  const [known, setKnown] = useState<string[]>([]);
  const [channel, setChannel] = useState(() => new URLSearchParams(location.search).get('channel') ?? remembered());
  const [days, setDays] = useState<SegmentDay[] | null>(null);
  const [date, setDate] = useState('');
  const [segments, setSegments] = useState<Segment[] | null>(null);
  const [playing, setPlaying] = useState<Segment | null>(null);
  const [error, setError] = useState('');
  const [purges, setPurges] = useState(0);
  const { looks, read: looksRead } = useChannelLooksRead();
  const ordered = inSettingsOrder(known, looks);

  const choose = (id: string) => {
    setChannel(id);
    try {
      if (id) localStorage.setItem(rememberedKey, id);
    } catch {
      // a browser that keeps nothing opens on the first channel with recordings next time
    }
  };

  useEffect(() => {
    api.recordingState().then(
      (state) => setKnown(Object.keys(state)),
      (e) => setError(failureText(e)),
    );
    return events.subscribe((e) => e.type === 'retentionPurged' && setPurges((n) => n + 1));
  }, [events]);

  // Without a chosen channel, the first one that has recordings is suggested (the first
  // channel when none has), in the settings' order once their answer came: the channel state
  // alone gives the ids sorted.
  const suggestFrom = ordered.join('\n');
  useEffect(() => {
    if (channel || ordered.length === 0 || !looksRead) return;
    let alive = true;
    firstWithRecordings(ordered).then((id) => {
      if (alive) setChannel((c) => c || id);
    });
    return () => {
      alive = false;
    };
  }, [suggestFrom, channel, looksRead]);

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
          <select value={channel} onChange={(e) => choose(e.currentTarget.value)} data-testid="archive-channel">
            {!ordered.includes(channel) && <option value={channel}>{channel ? lookOf(looks, channel).name : 'Choose a channel'}</option>}
            {ordered.map((id) => (
              <option key={id} value={id}>
                {lookOf(looks, id).name}
              </option>
            ))}
          </select>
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
      {segments && (
        <Timeline segments={segments} date={date} colour={lookOf(looks, channel).colour} current={playing} timeText={timeText} onPick={setPlaying} />
      )}
      {playing && <Player key={playing.segment} segment={playing} media={mediaOf(channel, playing)} name={lookOf(looks, channel).name} />}
      {segments && (
        <table class="segments">
          <caption class="sr-only">Segments of {date}</caption>
          <thead>
            <tr>
              <th scope="col">Start (server time)</th>
              <th scope="col">Length</th>
              <th scope="col">Format</th>
              <th scope="col">Size</th>
              <th scope="col">
                <span class="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {segments.map((s) => (
              <tr key={s.segment} data-segment={s.time} aria-current={playing?.segment === s.segment ? 'true' : undefined}>
                <td>{timeText(s.time)}</td>
                <td data-testid="segment-length">{lengthText(s)}</td>
                <td>{s.format.toUpperCase()}</td>
                <td>{bytesText(s.sizeBytes)}</td>
                <td>
                  <div class="actions">
                    <button onClick={() => setPlaying(s)} aria-label={`Play ${timeText(s.time)}`}>
                      Play
                    </button>
                    <a class="button secondary" href={segmentUrl(mediaOf(channel, s))} download={downloadName(lookOf(looks, channel).name, s)} aria-label={`Download ${timeText(s.time)}`}>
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

function remembered() {
  try {
    return localStorage.getItem(rememberedKey) ?? '';
  } catch {
    return '';
  }
}

async function firstWithRecordings(ids: string[]) {
  for (const id of ids) {
    const days = await api.days(id).catch(() => []);
    if (days.length > 0) return id;
  }
  return ids[0];
}

// The video player and hls.js with it load only when a video hour is opened: the first load
// of every screen stays small.
function VideoPlayer(props: Parameters<typeof VideoPlayerType>[0]) {
  const [loaded, setLoaded] = useState<{ Player: typeof VideoPlayerType } | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    import('./VideoPlayer').then(
      (m) => setLoaded({ Player: m.VideoPlayer }),
      (e) => setError(`The video player cannot be loaded: ${failureText(e)}`),
    );
  }, []);
  if (error)
    return (
      <p class="error" role="alert">
        {error}
      </p>
    );
  return loaded ? <loaded.Player {...props} /> : <p class="muted small">Loading the video player&hellip;</p>;
}

function Player({ segment, media, name }: { segment: Segment; media: SegmentRef; name: string }) {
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
        <VideoPlayer segment={segment} media={media} downloadName={downloadName(name, segment)} />
      ) : (
        <>
          <Waveform media={media} audio={audio} startOfDay={secondsOfDay(segment.time)} />
          <audio ref={setAudio} src={segmentUrl(media)} controls preload="auto" onError={() => setError('This segment cannot be played in the browser.')} />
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
