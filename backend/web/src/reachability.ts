// Whether the logger can be reached: the event stream is open, or has been down for less
// than a few seconds (a reconnect, a quick restart). Past that the screens show what they
// knew as unknown: the logger may have stopped while they still say "Recording".
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Connection, LiveEvents } from './events';

const offlineAfterMs = 3000;

export interface Reachability {
  connection: Connection;
  offline: boolean;
  // When the logger was last seen (milliseconds since 1970); null before the first time.
  lastSeen: number | null;
}

export function useReachability(events: LiveEvents): Reachability {
  const [connection, setConnection] = useState<Connection>('connecting');
  const [offline, setOffline] = useState(false);
  const lastSeen = useRef<number | null>(null);

  useEffect(() => {
    let timer = 0;
    let open = false;
    const unwatch = events.watchConnection((c) => {
      setConnection(c);
      if (c === 'open') {
        open = true;
        window.clearTimeout(timer);
        timer = 0;
        lastSeen.current = Date.now();
        setOffline(false);
        return;
      }
      if (open) lastSeen.current = Date.now();
      open = false;
      // Armed once per outage: the stream's own retries must not push it back.
      if (!timer)
        timer = window.setTimeout(() => {
          timer = 0;
          if (!open) setOffline(true);
        }, offlineAfterMs);
    });
    const unsubscribe = events.subscribe(() => {
      lastSeen.current = Date.now();
    });
    return () => {
      window.clearTimeout(timer);
      unwatch();
      unsubscribe();
    };
  }, [events]);
  return { connection, offline, lastSeen: lastSeen.current };
}
