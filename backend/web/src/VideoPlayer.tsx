// A recorded video hour in a <video>: hls.js feeds the browser the byte ranges of the
// logger's playlist, each starting at a keyframe, so the operator can seek anywhere in the
// hour. The position is shown as the server's wall-clock time. A stream whose video codec the
// browser cannot decode (MPEG-2 video, HEVC) gets a note and the download instead.
// The light build: recorded hours carry no subtitles, alternative audio or DRM.
import Hls from 'hls.js/light';
import { useEffect, useState } from 'preact/hooks';
import { hlsPlaylistUrl, segmentUrl, type Segment, type SegmentRef } from './api';
import { secondsOfDay } from './format';

function clockText(seconds: number) {
  const s = Math.floor(seconds) % 86400;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

const codecNote = 'The browser cannot play this video (MPEG-2 video or HEVC, for example). Download it to watch it.';

export function VideoPlayer({ segment, media, downloadName }: { segment: Segment; media: SegmentRef; downloadName: string }) {
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const [note, setNote] = useState('');
  const [position, setPosition] = useState(0);

  useEffect(() => {
    if (!video) return;
    setNote('');
    const source = hlsPlaylistUrl(media);
    if (!Hls.isSupported()) {
      if (video.canPlayType('application/vnd.apple.mpegurl')) video.src = source;
      else setNote(codecNote);
      return;
    }
    const hls = new Hls({ startPosition: 0, enableWorker: true });
    hls.on(Hls.Events.BUFFER_CODECS, (_event, data) => {
      // The stream carries no video the browser takes: audio alone would pass for video.
      if (!data.video) {
        setNote(codecNote);
        hls.destroy();
      }
    });
    hls.on(Hls.Events.ERROR, (_event, data) => {
      if (!data.fatal) return;
      setNote(data.type === Hls.ErrorTypes.MEDIA_ERROR || /codec/i.test(data.details) ? codecNote : `The video cannot be loaded: ${data.details}`);
      hls.destroy();
    });
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      video.play().catch((e: Error) => e.name !== 'AbortError' && setNote(`Playback did not start: ${e.message}`));
    });
    hls.loadSource(source);
    hls.attachMedia(video);
    return () => hls.destroy();
  }, [video, media.channel, media.segment]);

  const start = secondsOfDay(segment.time) ?? 0;
  return (
    <div class="video-player">
      <video ref={setVideo} controls playsInline muted={false} data-testid="video" onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime)} />
      <p class="muted small" data-testid="video-clock">
        {clockText(start + position)} (server time)
      </p>
      {note && (
        <p class="error" role="alert">
          {note}{' '}
          <a href={segmentUrl(media)} download={downloadName}>
            Download
          </a>
        </p>
      )}
    </div>
  );
}
