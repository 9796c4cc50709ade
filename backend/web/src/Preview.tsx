// The live preview of a stream channel, through the program's "/api/stream/<id>/live". Its
// answer's media type picks the player: an HLS playlist plays with hls.js, an MPEG transport
// stream with mpegts.js, plain audio (MP3, AAC, Ogg...) in the browser's own audio element.
// The two players are loaded only when such a preview starts, so the dashboard stays small.
// A transport stream plays in a video element whether or not the channel has reported its
// picture yet (one opened early has not); only an HLS playlist, whose type says nothing of a
// picture, takes the channel's word.
// The browser's Media Source Extensions decide what plays of the first two: H.264 video and
// AAC audio do; MPEG-2 video and MPEG audio layer 2 usually do not, which is said in words
// rather than as a dead player. A failure stays on screen until the operator tries again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';

type Phase = { kind: 'idle' } | { kind: 'starting' } | { kind: 'playing' } | { kind: 'failed'; text: string };

// How the answer is played: its media type decides.
type Way = 'hls' | 'mpegts' | 'audio' | 'video';
interface Source {
  url: string;
  way: Way;
  video: boolean; // HLS only: as the channel said at the start, so a change later does not swap the element under the player
}

const unplayable =
  "This browser cannot decode this stream's codecs (previews play H.264 video with AAC audio; MPEG-2 video and MP2 audio are not supported).";

interface Player {
  destroy(): void;
}

export function wayOf(type: string): Way | null {
  const t = type.split(';')[0].trim().toLowerCase();
  if (t.includes('mpegurl')) return 'hls';
  if (t === 'video/mp2t') return 'mpegts';
  if (t.startsWith('audio/')) return 'audio';
  if (t.startsWith('video/')) return 'video';
  return null;
}

// Plain audio plays in an audio element whatever the channel says, a transport stream or
// other video answer in a video element.
function elementFor(source: Source): 'audio' | 'video' {
  if (source.way === 'audio') return 'audio';
  if (source.way === 'hls') return source.video ? 'video' : 'audio';
  return 'video';
}

// What the live route is for this channel; a refusal comes back as its text (a DASH channel's
// 501 says there is no preview, an address that answers no media its 502 says so).
async function probe(url: string): Promise<{ way: Way } | { refused: string }> {
  const abort = new AbortController();
  const answer = await fetch(url, { signal: abort.signal, credentials: 'same-origin', cache: 'no-store' });
  if (!answer.ok) {
    const text = (await answer.text()).trim();
    return { refused: text || `The preview is not available (HTTP ${answer.status}).` };
  }
  const type = answer.headers.get('Content-Type') ?? '';
  // A stream goes on for ever: let go of it, the player opens its own.
  abort.abort();
  const way = wayOf(type);
  return way ? { way } : { refused: `The preview cannot play what the logger relays (${type || 'no media type'}).` };
}

async function startHls(media: HTMLMediaElement, url: string, fail: (text: string) => void): Promise<Player> {
  const { default: Hls } = await import('hls.js');
  if (!Hls.isSupported()) throw new Error(unplayable);
  const hls = new Hls({ liveDurationInfinity: true });
  hls.on(Hls.Events.ERROR, (_event, data) => {
    if (!data.fatal && !data.details.includes('Codec')) return;
    const codec = data.details.includes('Codec') || data.type === Hls.ErrorTypes.MEDIA_ERROR;
    fail(codec ? unplayable : `The preview stopped: ${data.details}`);
  });
  hls.loadSource(url);
  hls.attachMedia(media);
  return hls;
}

// The player finds the stream's tracks in the stream itself.
async function startTs(media: HTMLMediaElement, url: string, fail: (text: string) => void): Promise<Player> {
  const { default: mpegts } = await import('mpegts.js');
  if (!mpegts.isSupported()) throw new Error(unplayable);
  const player = mpegts.createPlayer({ type: 'mpegts', isLive: true, url });
  player.on(mpegts.Events.ERROR, (type: string, detail: string) => {
    fail(type === mpegts.ErrorTypes.MEDIA_ERROR ? unplayable : `The preview stopped: ${detail}`);
  });
  player.attachMediaElement(media);
  player.load();
  return player;
}

// Plain audio or video the browser plays by itself from the address.
function startNative(media: HTMLMediaElement, url: string): Player {
  media.src = url;
  return {
    destroy() {
      media.removeAttribute('src');
      media.load();
    },
  };
}

export function StreamPreview({ channelId, channelName, hasVideo }: { channelId: string; channelName: string; hasVideo: boolean }) {
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const [source, setSource] = useState<Source | null>(null);
  const media = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const player = useRef<Player | null>(null);
  // Each start counts; what an earlier one finishes late is dropped.
  const attempt = useRef(0);

  const stop = () => {
    attempt.current++;
    player.current?.destroy();
    player.current = null;
    setSource(null);
  };
  useEffect(() => () => void (player.current?.destroy()), []);

  const fail = (text: string) => {
    stop();
    setPhase({ kind: 'failed', text });
    api.feedback(`preview of ${channelId}: ${text}`).catch(() => undefined);
  };

  const start = async () => {
    const mine = ++attempt.current;
    setPhase({ kind: 'starting' });
    const url = `/api/stream/${encodeURIComponent(channelId)}/live`;
    try {
      const kind = await probe(url);
      if (mine !== attempt.current) return;
      if ('refused' in kind) setPhase({ kind: 'failed', text: kind.refused });
      else setSource({ url, way: kind.way, video: hasVideo });
    } catch (e) {
      if (mine === attempt.current) fail(e instanceof Error ? e.message : String(e));
    }
  };

  // The element for the source is on the page now: its player starts on it.
  useEffect(() => {
    const element = media.current;
    if (!source || !element) return;
    const mine = attempt.current;
    const failed = (text: string) => mine === attempt.current && fail(text);
    (async () => {
      try {
        const started =
          source.way === 'hls'
            ? await startHls(element, source.url, failed)
            : source.way === 'mpegts'
              ? await startTs(element, source.url, failed)
              : startNative(element, source.url);
        if (mine !== attempt.current) {
          started.destroy();
          return;
        }
        player.current = started;
        element.muted = true;
        await element.play().catch(() => undefined);
      } catch (e) {
        failed(e instanceof Error ? e.message : String(e));
      }
    })();
  }, [source]);

  const running = phase.kind === 'starting' || phase.kind === 'playing';
  const Media = source && elementFor(source) === 'audio' ? 'audio' : 'video';
  return (
    <div class="preview" data-testid="preview" data-phase={phase.kind}>
      {source && (
        <Media
          ref={media}
          controls
          muted
          playsInline
          aria-label={`Live preview of ${channelName}`}
          onPlaying={() => setPhase((p) => (p.kind === 'starting' ? { kind: 'playing' } : p))}
          onError={() => source.way !== 'hls' && source.way !== 'mpegts' && fail('The browser cannot play this stream.')}
        />
      )}
      {phase.kind === 'starting' && <p class="muted small">Connecting&hellip;</p>}
      {phase.kind === 'failed' && (
        <p class="error small" role="alert" data-testid="preview-error">
          {phase.text}
        </p>
      )}
      <button
        class="link"
        onClick={() => {
          if (running) {
            stop();
            setPhase({ kind: 'idle' });
          } else void start();
        }}
        aria-label={`${running ? 'Close preview' : hasVideo ? 'Preview picture and sound' : 'Preview sound'} of ${channelName}`}
        data-testid="preview-toggle"
      >
        {running ? 'Close preview' : hasVideo ? 'Preview picture and sound' : 'Preview sound'}
      </button>
    </div>
  );
}
