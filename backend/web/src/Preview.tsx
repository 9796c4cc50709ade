// The live preview of a stream channel, through the program's "/api/stream/<id>/live": an
// HLS playlist (played with hls.js) or an MPEG transport stream (played with mpegts.js). Both
// players are loaded only when a preview starts, so the dashboard stays small. The browser's
// Media Source Extensions decide what plays: H.264 video and AAC audio do; MPEG-2 video and
// MPEG audio layer 2 usually do not, which is said in words rather than as a dead player.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api';

type Phase = { kind: 'idle' } | { kind: 'starting' } | { kind: 'playing' } | { kind: 'failed'; text: string };

const unplayable =
  "This browser cannot decode this stream's codecs (previews play H.264 video with AAC audio; MPEG-2 video and MP2 audio are not supported).";

interface Player {
  destroy(): void;
}

// What the live route is for this channel: its type decides the player; a refusal comes back
// as its text (a DASH channel's 501 says there is no preview).
async function probe(url: string): Promise<{ hls: boolean } | { refused: string }> {
  const abort = new AbortController();
  const answer = await fetch(url, { signal: abort.signal, credentials: 'same-origin' });
  const type = answer.headers.get('Content-Type') ?? '';
  if (!answer.ok) {
    const text = (await answer.text()).trim();
    return { refused: text || `The preview is not available (HTTP ${answer.status}).` };
  }
  // A transport stream goes on for ever: let go of it, the player opens its own.
  if (!type.includes('mpegurl')) abort.abort();
  return { hls: type.includes('mpegurl') };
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

async function startTs(media: HTMLMediaElement, url: string, video: boolean, fail: (text: string) => void): Promise<Player> {
  const { default: mpegts } = await import('mpegts.js');
  if (!mpegts.isSupported()) throw new Error(unplayable);
  const player = mpegts.createPlayer({ type: 'mpegts', isLive: true, url, hasVideo: video, hasAudio: true });
  player.on(mpegts.Events.ERROR, (type: string, detail: string) => {
    fail(type === mpegts.ErrorTypes.MEDIA_ERROR ? unplayable : `The preview stopped: ${detail}`);
  });
  player.attachMediaElement(media);
  player.load();
  return player;
}

export function StreamPreview({ channelId, hasVideo }: { channelId: string; hasVideo: boolean }) {
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const media = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const player = useRef<Player | null>(null);

  const stop = () => {
    player.current?.destroy();
    player.current = null;
  };
  useEffect(() => stop, []);

  const fail = (text: string) => {
    stop();
    setPhase({ kind: 'failed', text });
    api.feedback(`preview of ${channelId}: ${text}`).catch(() => undefined);
  };

  const start = async () => {
    setPhase({ kind: 'starting' });
    const url = `/api/stream/${encodeURIComponent(channelId)}/live`;
    try {
      const kind = await probe(url);
      if ('refused' in kind) {
        setPhase({ kind: 'failed', text: kind.refused });
        return;
      }
      const element = media.current;
      if (!element) return;
      player.current = kind.hls ? await startHls(element, url, fail) : await startTs(element, url, hasVideo, fail);
      element.muted = true;
      await element.play().catch(() => undefined);
      setPhase({ kind: 'playing' });
    } catch (e) {
      fail(e instanceof Error ? e.message : String(e));
    }
  };

  const running = phase.kind === 'starting' || phase.kind === 'playing';
  const Media = hasVideo ? 'video' : 'audio';
  return (
    <div class="preview" data-testid="preview" data-phase={phase.kind}>
      <Media ref={media} class={running ? '' : 'sr-only'} controls muted playsInline aria-label={`Live preview of ${channelId}`} />
      {phase.kind === 'failed' && (
        <p class="error small" data-testid="preview-error">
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
        data-testid="preview-toggle"
      >
        {running ? 'Close preview' : hasVideo ? 'Preview picture and sound' : 'Preview sound'}
      </button>
    </div>
  );
}
