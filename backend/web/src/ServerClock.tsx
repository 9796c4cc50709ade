// The logger's own time in the top bar, with its zone: segment names and archive times are
// in it, whatever zone the browser is in. The status answer gives the server's instant and
// its offset; the clock runs on the browser's, corrected by the difference, and reads the
// status again every minute (a change of summer time moves the offset). While the logger is
// offline its time is not known: the clock stops and says so.
import { useEffect, useState } from 'preact/hooks';
import { api, type BuildInfo } from './api';
import { dayClockText } from './format';

const rereadMs = 60000;

// The server's offset from UTC as last read (the page reads it before it shows anything, see
// main.tsx); only when it could not be read are times shown in the browser's zone.
let knownOffsetMinutes: number | null = null;

// Keeps what a status answer says of the logger's clock.
export function noteServerTime(s: BuildInfo) {
  if (s.utcOffsetMinutes !== undefined) knownOffsetMinutes = s.utcOffsetMinutes;
}

// An instant (milliseconds since 1970) as the logger's time of day, "HH:MM:SS".
export function serverTimeText(ms: number): string {
  const offset = knownOffsetMinutes ?? -new Date(ms).getTimezoneOffset();
  return dayClockText(ms / 1000 + offset * 60);
}

// The logger's date ("YYYY-MM-DD") and second of the day now.
export function serverNow(): { date: string; seconds: number } {
  const offset = knownOffsetMinutes ?? -new Date().getTimezoneOffset();
  const local = new Date(Date.now() + offset * 60000);
  return { date: local.toISOString().slice(0, 10), seconds: local.getUTCHours() * 3600 + local.getUTCMinutes() * 60 + local.getUTCSeconds() };
}

interface ServerTime {
  skewMs: number; // server minus browser
  utcOffsetMinutes: number;
  timeZone: string;
}

export function ServerClock({ offline }: { offline: boolean }) {
  const [time, setTime] = useState<ServerTime | null>(null);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    let alive = true;
    const read = () => {
      const asked = Date.now();
      api.status().then(
        (s: BuildInfo) => {
          if (!alive || s.serverTime === undefined) return;
          // The answer was made about halfway through the round trip.
          const skewMs = s.serverTime - (asked + Date.now()) / 2;
          noteServerTime(s);
          setTime({ skewMs, utcOffsetMinutes: s.utcOffsetMinutes ?? 0, timeZone: s.timeZone ?? '' });
        },
        () => undefined,
      );
    };
    read();
    const reread = window.setInterval(read, rereadMs);
    return () => {
      alive = false;
      window.clearInterval(reread);
    };
  }, []);

  useEffect(() => {
    if (offline) return;
    setNow(Date.now());
    const tick = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(tick);
  }, [offline]);

  if (!time) return null;
  const serverSeconds = (now + time.skewMs) / 1000 + time.utcOffsetMinutes * 60;
  return (
    <span
      class={`server-clock ${offline ? 'stopped' : ''}`}
      data-testid="server-clock"
      data-stopped={offline ? 'yes' : 'no'}
      title={offline ? "Stopped: the logger's time is not known while it is offline" : "The logger's time"}
    >
      {dayClockText(serverSeconds)} {time.timeZone}
      {offline && <span class="sr-only"> (stopped)</span>}
    </span>
  );
}
