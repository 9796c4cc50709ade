// The live dashboard: every channel the engine runs (or failed to open), with its state, live
// meters from the "level" events, the silence alarm, the audio the recording lacks, the
// recording switch, the switch of the server's monitor output and a button to listen live in
// the browser. The channel list comes from the recording state, read every two seconds and
// whenever the event stream (re)opens; "state", "channelError" and "alarm" events update it in
// between. The alarm, raised or cleared, comes with the state as the alarm notifier was last
// given it, so a page opened or reloaded later tells what the mails and webhooks told. On the
// wall display the cards are compact and carry no control unless asked for.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, failureText, monitorAudioUrl, type ChannelState } from './api';
import { inSettingsOrder, lookOf, useChannelLooks, type ChannelLook } from './channelLooks';
import type { LevelEvent, LiveEvents } from './events';
import { clockText, dbText, toDb } from './format';
import { serverTimeText } from './ServerClock';
import { StreamPreview } from './Preview';
import { str } from './settings/settingsJson';

const pollMs = 2000;
// Without a level event for this long a channel's meters fall back to rest.
const levelStaleMs = 1500;
// Audio counts as being lost while its missing total grew this recently.
const losingMs = 10000;

type Channels = Record<string, ChannelState>;
// When each channel's last alarm cleared, seen by this page.
type Cleared = Record<string, number>;

// The first read of the state, started before the page renders (see main.tsx).
let prefetched: Promise<Channels> | null = null;
export function prefetchRecordingState() {
  prefetched = api.recordingState();
  // Its failure is the first load's to report; until the dashboard takes it (a logger that
  // stops meanwhile) it is no unhandled rejection.
  prefetched.catch(() => undefined);
}

// While the logger is offline, every card shows its state as unknown and offers no control.
// `wall`: the wall display's compact cards, with their controls only when `controls` is set.
export function Dashboard({
  events,
  offline,
  embedded = false,
  wall = false,
  controls = true,
}: {
  events: LiveEvents;
  offline: boolean;
  embedded?: boolean;
  wall?: boolean;
  controls?: boolean;
}) {
  const [channels, setChannels] = useState<Channels>({});
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [monitored, setMonitored] = useState('');
  const [cleared, setCleared] = useState<Cleared>({});
  // When each channel last changed here (an event or a command), so that a poll that was
  // already under way does not put back what it read before the change.
  const changedAt = useRef(new Map<string, number>());
  // When the monitor switch's last answer came, for the same reason.
  const monitorChangedAt = useRef(-Infinity);
  const monitorChanged = useCallback((channel: string) => {
    monitorChangedAt.current = performance.now();
    setMonitored(channel);
  }, []);

  const patch = useCallback((id: string, fields: Partial<ChannelState>) => {
    changedAt.current.set(id, performance.now());
    setChannels((c) => (c[id] ? { ...c, [id]: { ...c[id], ...fields } } : c));
  }, []);

  useEffect(() => {
    let alive = true;
    let lastAsked = -Infinity;
    const load = () => {
      const askedAt = performance.now();
      lastAsked = askedAt;
      const reading = prefetched ?? api.recordingState();
      prefetched = null;
      reading.then(
        (fresh) => {
          if (!alive) return;
          setChannels((old) => {
            const merged: Channels = {};
            for (const [id, state] of Object.entries(fresh)) {
              const recent = (changedAt.current.get(id) ?? -1) > askedAt && old[id];
              merged[id] = recent ? { ...state, recording: old[id].recording, error: old[id].error, alarm: old[id].alarm } : state;
            }
            return merged;
          });
          setLoaded(true);
          setLoadError('');
        },
        (e) => alive && setLoadError(failureText(e)),
      );
    };
    const loadMonitor = () => {
      const askedAt = performance.now();
      api.monitor().then(
        (m) => alive && askedAt > monitorChangedAt.current && setMonitored(m.monitoredChannel),
        () => undefined, // the channel list's read reports the logger's trouble
      );
    };
    load();
    loadMonitor();
    const timer = window.setInterval(() => {
      load();
      loadMonitor();
    }, pollMs);
    const unsubscribe = events.subscribe((e) => {
      if (e.type === 'state') patch(e.channelId, { recording: e.recording, recordingSince: e.recording ? Date.now() : 0 });
      // The event's text is the engine's own, with the paths of the server: a new problem is
      // read from the state, which names files relative to the archive folder.
      else if (e.type === 'channelError') {
        if (!e.error) patch(e.channelId, { error: '' });
        load();
      }
      else if (e.type === 'alarm' && e.alarmType === 'silence') {
        patch(e.channelId, { alarm: e.active ? { alarmType: e.alarmType, details: e.details, since: e.timestamp } : null });
        if (!e.active) setCleared((c) => ({ ...c, [e.channelId]: e.timestamp }));
      }
    });
    // A stream that (re)opens may follow a gap: read again, unless a read has just been made.
    const unwatch = events.watchConnection((c) => c === 'open' && performance.now() - lastAsked > pollMs / 2 && load());
    return () => {
      alive = false;
      window.clearInterval(timer);
      unsubscribe();
      unwatch();
    };
  }, [events, patch]);

  // The server's monitor output plays on this device; empty: no local playback. Null until read.
  const [playbackDevice, setPlaybackDevice] = useState<string | null>(null);
  const looks = useChannelLooks((doc) => setPlaybackDevice(str(doc.playbackDevice)));
  const ids = inSettingsOrder(Object.keys(channels), looks);
  return (
    <section class={`${embedded ? 'embedded' : ''} ${wall ? 'wall' : ''}`} aria-labelledby="dashboard-title">
      <h1 id="dashboard-title" class={embedded ? 'sr-only' : ''}>
        Channels
      </h1>
      {loadError && (
        <p class="error" role="alert">
          Cannot read the channel state: {loadError}
        </p>
      )}
      {loaded && ids.length === 0 && <p class="muted">No channel is running. Channels are configured in the logger's settings file.</p>}
      <div class="cards">
        {ids.map((id) => (
          <ChannelCard
            key={id}
            state={channels[id]}
            look={lookOf(looks, id)}
            clearedAt={channels[id].alarmClearedAt ?? cleared[id]}
            unknown={offline}
            compact={wall}
            controls={controls}
            events={events}
            monitored={monitored === id}
            noLocalPlayback={playbackDevice === ''}
            onMonitorChanged={monitorChanged}
            onRecordingChanged={(r) => patch(id, { recording: r, recordingSince: r ? Date.now() : 0, error: '' })}
          />
        ))}
      </div>
    </section>
  );
}

function useLevel(events: LiveEvents, channelId: string): LevelEvent | null {
  const [level, setLevel] = useState<LevelEvent | null>(null);
  useEffect(() => {
    let staleTimer = 0;
    const unsubscribe = events.subscribe((e) => {
      if (e.type !== 'level' || e.channelId !== channelId) return;
      setLevel(e);
      window.clearTimeout(staleTimer);
      staleTimer = window.setTimeout(() => setLevel(null), levelStaleMs);
    });
    return () => {
      window.clearTimeout(staleTimer);
      unsubscribe();
    };
  }, [events, channelId]);
  return level;
}

// The seconds of a loss: tenths below a minute, then minutes and seconds.
const lossText = (seconds: number) => (seconds < 60 ? `${seconds.toFixed(1)} s` : clockText(seconds));

// Whether the channel is losing audio now: its missing total grew in the last few seconds.
function useLosing(missing: number): boolean {
  const seen = useRef({ total: missing, grewAt: -Infinity });
  const now = performance.now();
  if (missing > seen.current.total) seen.current.grewAt = now;
  seen.current.total = missing;
  return now - seen.current.grewAt < losingMs;
}

function ChannelCard({
  state,
  look,
  clearedAt,
  unknown,
  compact,
  controls,
  events,
  monitored,
  noLocalPlayback,
  onMonitorChanged,
  onRecordingChanged,
}: {
  state: ChannelState;
  look: ChannelLook;
  clearedAt: number | null | undefined;
  unknown: boolean;
  compact: boolean;
  controls: boolean;
  events: LiveEvents;
  monitored: boolean;
  noLocalPlayback: boolean;
  onMonitorChanged: (monitoredChannel: string) => void;
  onRecordingChanged: (recording: boolean) => void;
}) {
  const id = state.channelId;
  const level = useLevel(events, id);
  const alarm = state.alarm;
  const [pending, setPending] = useState<'start' | 'stop' | null>(null);
  // A stop asks first: a 24/7 recording stopped by a stray click is audio lost.
  const [confirmingStop, setConfirmingStop] = useState(false);
  const confirmButton = useRef<HTMLButtonElement>(null);
  // Before the next frame, so that a key pressed right after the click already reaches it.
  useLayoutEffect(() => {
    if (confirmingStop) confirmButton.current?.focus();
  }, [confirmingStop]);
  // Once the question goes, the focus goes back to the switch (not to the page), as soon as
  // the switch takes it again.
  const toggleButton = useRef<HTMLButtonElement>(null);
  const [refocus, setRefocus] = useState(false);
  const [actionError, setActionError] = useState('');
  const [resetNote, setResetNote] = useState('');

  const keepRecording = () => {
    setConfirmingStop(false);
    setRefocus(true);
  };

  const toggle = async () => {
    const starting = !state.recording;
    if (confirmingStop) setRefocus(true);
    setConfirmingStop(false);
    setPending(starting ? 'start' : 'stop');
    setActionError('');
    try {
      await (starting ? api.start(id) : api.stop(id));
      onRecordingChanged(starting);
    } catch (e) {
      setActionError(failureText(e));
    } finally {
      setPending(null);
    }
  };

  const [listening, setListening] = useState(false);
  // The first sound comes a few seconds after the button: until then it says it connects.
  const [listenPlaying, setListenPlaying] = useState(false);
  const [listenError, setListenError] = useState('');
  const audio = useRef<HTMLAudioElement>(null);

  const toggleMonitor = () =>
    api.setMonitor(id, !monitored).then(
      (m) => onMonitorChanged(m.monitoredChannel),
      (e) => setActionError(failureText(e)),
    );

  // The stream has no end: the element plays it while the button is on and lets it go after.
  useEffect(() => {
    const element = audio.current;
    if (!element) return;
    setListenPlaying(false);
    if (!listening) {
      element.removeAttribute('src');
      element.load();
      return;
    }
    setListenError('');
    element.src = monitorAudioUrl(id);
    element.play().catch((e: unknown) => {
      setListening(false);
      setListenError(e instanceof Error ? e.message : String(e));
    });
  }, [listening, id]);

  const resetLoudness = () =>
    api.resetLoudness(id).then(
      () => setResetNote('Integrated loudness restarted'),
      (e) => setResetNote(failureText(e)),
    );

  useLayoutEffect(() => {
    if (refocus && pending === null && !confirmingStop && toggleButton.current && !toggleButton.current.disabled) {
      toggleButton.current.focus();
      setRefocus(false);
    }
  });

  const missingHour = state.missingInSegmentSeconds ?? 0;
  const missingTotal = (state.paddedSeconds ?? 0) + (state.droppedSeconds ?? 0);
  const losing = useLosing(missingTotal) && state.recording && !unknown;
  const writeProblem = state.writeProblem ?? '';
  const badge = unknown
    ? 'unknown'
    : state.recording
      ? writeProblem
        ? 'notrecording'
        : losing
          ? 'losing'
          : state.error
            ? 'noinput'
            : 'recording'
      : state.error
        ? 'error'
        : 'standby';
  const stereo = level ? level.channels === 2 : state.channels === 2;
  return (
    <article
      class={`card channel ${state.recording && !writeProblem ? 'is-recording' : ''} ${alarm ? 'has-alarm' : ''} ${writeProblem || losing ? 'has-problem' : ''} ${unknown ? 'is-unknown' : ''}`}
      style={{ '--channel-colour': look.colour }}
      data-channel={id}
      aria-labelledby={`ch-${id}`}
    >
      <header class="channel-head">
        <span class="swatch" aria-hidden="true" />
        <h2 id={`ch-${id}`} data-testid="name">
          {look.name}
          {look.name !== id && <span class="muted small channel-id"> {id}</span>}
        </h2>
        <span class={`badge badge-${badge}`} data-testid="state">
          {badge === 'notrecording' ? `Not recording: ${writeProblem}` : badgeText[badge]}
        </span>
      </header>
      {(!compact || (state.recording && state.recordingSince > 0)) && (
        <dl class="facts">
          {!compact && (
            <>
              <dt>Source</dt>
              <dd data-testid="source">{state.source || look.deviceName || (look.stream ? '\u2014' : 'Default input')}</dd>
            </>
          )}
          {state.recording && state.recordingSince > 0 && (
            <>
              <dt>Recording since</dt>
              <dd data-testid="recording-since">{serverTimeText(state.recordingSince)}</dd>
            </>
          )}
          {!compact && (
            <>
              <dt>Format</dt>
              <dd>
                {state.channels === 1 ? 'mono' : 'stereo'}, {state.sampleRate} Hz
              </dd>
            </>
          )}
        </dl>
      )}
      {state.formatChange && !compact && (
        <p class="muted small" data-testid="format-change">
          {state.formatChange}; converted to {state.channels === 1 ? 'mono' : 'stereo'}, {state.sampleRate} Hz
        </p>
      )}
      <div role="alert" data-testid="alarm">
        {alarm && (
          <p class="alarm-banner">
            Silence alarm since {serverTimeText(alarm.since)}: {alarm.details}
          </p>
        )}
      </div>
      {writeProblem ? (
        <p class="error" data-testid="channel-error">
          Not recording: {writeProblem}. It records again by itself once the archive can be written.
        </p>
      ) : (
        state.error && (
          <p class="error" data-testid="channel-error">
            {state.error}
          </p>
        )
      )}
      {losing && !writeProblem && (
        <p class="error" role="alert" data-testid="losing-audio">
          Audio is being lost: {lossText(missingHour)} missing in this hour so far.
        </p>
      )}
      <div class="meters" data-testid="meters" data-live={level ? 'yes' : 'no'}>
        <MeterBar side="L" channel={look.name} peak={level?.peakL ?? 0} rms={level?.rmsL ?? 0} />
        {stereo && <MeterBar side="R" channel={look.name} peak={level?.peakR ?? 0} rms={level?.rmsR ?? 0} />}
        <MeterScale />
        {!level && !compact && <p class="muted small">No level data at the moment.</p>}
      </div>
      <dl class="facts loudness">
        <dt title="K-weighted loudness of the latest metering window (about 80 ms); not the EBU momentary 400 ms value">
          Loudness, short window
        </dt>
        <dd data-testid="lufs">{level ? `${level.lufs.toFixed(1)} LUFS` : '\u2014'}</dd>
        {!compact && (
          <>
            <dt title="Gated loudness of everything since the meter was last reset">Integrated since reset</dt>
            <dd>
              {level?.lufsIntegrated != null ? `${level.lufsIntegrated.toFixed(1)} LUFS` : '\u2014'}{' '}
              <button class="link" onClick={resetLoudness} disabled={unknown} aria-label={`Restart integrated loudness of ${look.name}`}>
                Restart
              </button>
            </dd>
          </>
        )}
        {stereo && level && !compact && (
          <>
            <dt>Phase correlation</dt>
            <dd>{level.corr.toFixed(2)}</dd>
          </>
        )}
        <dt>Silence alarm</dt>
        <dd data-testid="silence" class={alarm ? 'alarm-on' : ''}>
          {alarm
            ? `Raised at ${serverTimeText(alarm.since)}`
            : clearedAt != null
              ? `Clear since ${serverTimeText(clearedAt)}`
              : 'None reported'}
        </dd>
        <dt title="Silence put in for audio the source never delivered, and audio dropped because the recording could not keep up">
          Audio missing
        </dt>
        <dd data-testid="integrity" class={missingHour > 0 ? 'alarm-on' : ''}>
          {missingHour > 0 ? `${lossText(missingHour)} of audio missing in this hour` : 'None in this hour'}
          {missingTotal > 0 && `; ${lossText(missingTotal)} since the channel started`}
        </dd>
      </dl>
      {controls && (
      <div class="listen">
        <button
          class={listening ? 'active' : ''}
          onClick={() => setListening((l) => !l)}
          aria-pressed={listening}
          aria-label={`${listening ? 'Stop listening' : 'Listen'} to ${look.name}`}
          disabled={unknown}
          data-testid="listen"
        >
          {listening ? 'Stop listening' : 'Listen'}
        </button>
        {listening && !listenPlaying && (
          <span class="muted small" role="status" data-testid="listen-connecting">
            Connecting&hellip;
          </span>
        )}
        {!compact && (
        <label class="switch">
          <input
            type="checkbox"
            role="switch"
            checked={monitored}
            onChange={toggleMonitor}
            disabled={unknown}
            aria-label={`Server monitor output: ${look.name}`}
            aria-describedby={noLocalPlayback ? `no-playback-${id}` : undefined}
            data-testid="monitor"
          />
          <span>Server monitor output</span>
        </label>
        )}
        {noLocalPlayback && !compact && (
          <p class="muted small monitor-note" id={`no-playback-${id}`} data-testid="monitor-note">
            No local playback: the server plays no sound. Choose a monitor playback device in Settings, System.
          </p>
        )}
        <audio
          ref={audio}
          preload="none"
          data-testid="listen-audio"
          onPlaying={() => setListenPlaying(true)}
          onError={() => {
            if (listening) {
              setListening(false);
              setListenError('The live audio stopped');
            }
          }}
        />
      </div>
      )}
      {listenError && <p class="error small">{listenError}</p>}
      {look.stream && !compact && <StreamPreview channelId={id} channelName={look.name} hasVideo={state.hasVideo === 1} />}
      {resetNote && <p class="muted small">{resetNote}</p>}
      {actionError && (
        <p class="error" role="alert">
          {actionError}
        </p>
      )}
      {confirmingStop && !unknown && (
        <div class="confirm" role="alertdialog" aria-labelledby={`stop-${id}`} data-testid="confirm-stop">
          <p id={`stop-${id}`}>Stop recording {look.name}? Nothing is recorded until it is started again.</p>
          <button class="danger" onClick={toggle} ref={confirmButton}>
            Stop {look.name}
          </button>
          <button class="secondary" onClick={keepRecording}>
            Keep recording
          </button>
        </div>
      )}
      {controls && (
      <button
        ref={toggleButton}
        class={state.recording ? 'danger' : ''}
        onClick={() => (state.recording ? setConfirmingStop(true) : toggle())}
        disabled={pending !== null || unknown || confirmingStop}
        aria-label={`${state.recording ? 'Stop' : 'Start'} recording ${look.name}`}
        data-testid="toggle"
      >
        {pending === 'start'
          ? 'Starting\u2026'
          : pending === 'stop'
            ? 'Stopping\u2026'
            : state.recording
              ? 'Stop recording'
              : 'Start recording'}
      </button>
      )}
    </article>
  );
}

const badgeText = {
  unknown: 'State unknown',
  recording: '\u25cf Recording',
  noinput: '\u25cf Recording \u2014 no input',
  losing: '\u25cf Recording \u2014 losing audio',
  notrecording: 'Not recording',
  error: 'Error',
  standby: 'Standby',
};

// The peak marker holds the highest peak of the last 2 s; the clip light comes on at a peak
// above -0.1 dBFS and stays on as long, so that a single clipped block is seen.
const holdMs = 2000;
const clipDb = -0.1;
const scaleDb = [-60, -40, -20, -10, -6, 0];
const scalePosition = (db: number) => Math.min(1, Math.max(0, (db + 60) / 60));

function usePeakHold(peakDb: number) {
  const held = useRef({ db: -Infinity, at: -Infinity, clipAt: -Infinity });
  const now = performance.now();
  const h = held.current;
  if (peakDb >= h.db || now - h.at > holdMs) {
    h.db = peakDb;
    h.at = now;
  }
  if (peakDb > clipDb) h.clipAt = now;
  return { heldDb: h.db, clipping: now - h.clipAt <= holdMs };
}

// One side's meter: the RMS as a bar, the held peak as a marker, on a scale of -60 to 0
// dBFS. The bar is cut, not scaled, so that its colours stay at their levels (-15 and -6 dBFS).
function MeterBar({ side, channel, peak, rms }: { side: string; channel: string; peak: number; rms: number }) {
  const peakDb = toDb(peak);
  const { heldDb, clipping } = usePeakHold(peakDb);
  const floor = (db: number) => (Number.isFinite(db) ? Math.max(-60, db) : -60);
  return (
    <div
      class="meter"
      role="meter"
      aria-label={`Level ${side} of ${channel}`}
      aria-valuemin={-60}
      aria-valuemax={0}
      aria-valuenow={floor(peakDb)}
      aria-valuetext={`${dbText(peakDb)} dBFS, held peak ${dbText(heldDb)} dBFS${clipping ? ', clipping' : ''}`}
      data-testid={`peak-${side}`}
      data-value={peak.toFixed(4)}
    >
      <span class="meter-side">{side}</span>
      <span class="meter-track">
        <span class="meter-rms" style={{ clipPath: `inset(0 ${(100 - scalePosition(toDb(rms)) * 100).toFixed(2)}% 0 0)` }} />
        <span class="meter-peak" style={{ left: `${scalePosition(heldDb) * 100}%` }} data-testid={`hold-${side}`} data-db={floor(heldDb).toFixed(1)} />
      </span>
      <span class={`clip ${clipping ? 'on' : ''}`} title="Clip: a peak above -0.1 dBFS in the last 2 s" data-testid={`clip-${side}`} data-on={clipping ? 'yes' : 'no'} />
      <span class="meter-value">{dbText(peakDb)} dBFS</span>
    </div>
  );
}

function MeterScale() {
  return (
    <div class="meter meter-scale" aria-hidden="true" data-testid="meter-scale">
      <span />
      <span class="meter-ticks">
        {scaleDb.map((db) => (
          <span key={db} style={{ left: `${scalePosition(db) * 100}%` }}>
            {db}
          </span>
        ))}
      </span>
      <span />
      <span class="muted">dBFS</span>
    </div>
  );
}
