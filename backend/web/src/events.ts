// The live event stream (server-sent events). Every event is one JSON object whose "type"
// says what it is; the stream carries "level", "state", "alarm", "channelError" and
// "retentionPurged" events. The browser's EventSource reconnects by itself after a dropped
// connection; when the server refuses the stream (a session that ended) it gives up, and
// this class opens a new one after a pause, telling the app so that it can check the login:
// a refusal that follows a lost connection is a logger that restarted (a restart ends every
// session), one on an open connection's reopening a session that ended otherwise.

export interface LevelEvent {
  type: 'level';
  channelId: string;
  peak: number;
  rms: number;
  peakL: number;
  peakR: number;
  rmsL: number;
  rmsR: number;
  corr: number;
  lufs: number;
  lufsIntegrated: number | null;
  channels: number;
}

export interface StateEvent {
  type: 'state';
  channelId: string;
  recording: boolean;
}

export interface ChannelErrorEvent {
  type: 'channelError';
  channelId: string;
  error: string;
}

export interface AlarmEvent {
  type: 'alarm';
  channelId: string;
  active: boolean;
  alarmType: string;
  details: string;
  levelDb: number;
  timestamp: number; // milliseconds since 1970 UTC
}

export interface PurgeEvent {
  type: 'retentionPurged';
}

export type LiveEvent = LevelEvent | StateEvent | ChannelErrorEvent | AlarmEvent | PurgeEvent;

export type Connection = 'connecting' | 'open' | 'down';

const reopenDelayMs = 3000;

export class LiveEvents {
  private source: EventSource | null = null;
  private reopenTimer = 0;
  private readonly listeners = new Set<(e: LiveEvent) => void>();
  private readonly connectionListeners = new Set<(c: Connection) => void>();

  // The open stream went away since it last opened: the logger may have stopped.
  private lost = false;

  constructor(private readonly onRefused: (afterLostConnection: boolean) => void) {}

  start() {
    this.stop();
    this.notifyConnection('connecting');
    const source = new EventSource('/api/events/stream');
    this.source = source;
    source.onopen = () => {
      this.lost = false;
      this.notifyConnection('open');
    };
    source.onmessage = (message) => {
      let event: LiveEvent;
      try {
        event = JSON.parse(message.data) as LiveEvent;
      } catch {
        return; // not one of ours; the stream goes on
      }
      this.listeners.forEach((fn) => fn(event));
    };
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) {
        this.notifyConnection('down');
        this.source = null;
        this.onRefused(this.lost);
        this.reopenTimer = window.setTimeout(() => this.start(), reopenDelayMs);
      } else {
        this.lost = true;
        this.notifyConnection('connecting');
      }
    };
  }

  stop() {
    window.clearTimeout(this.reopenTimer);
    this.source?.close();
    this.source = null;
  }

  subscribe(fn: (e: LiveEvent) => void) {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  watchConnection(fn: (c: Connection) => void) {
    this.connectionListeners.add(fn);
    return () => void this.connectionListeners.delete(fn);
  }

  private notifyConnection(c: Connection) {
    this.connectionListeners.forEach((fn) => fn(c));
  }
}
