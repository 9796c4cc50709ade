// The program's JSON API, as the UI uses it. Every call goes to the page's own origin; the
// session cookie travels by itself (HttpOnly, the script never sees it).

export interface Me {
  loginRequired: boolean;
  authed: boolean;
  local: boolean;
  needsPassword: boolean;
}

// A channel's raised alarm; "since" is when it was raised, in milliseconds since 1970 UTC.
export interface ChannelAlarm {
  alarmType: string;
  details: string;
  since: number;
}

export interface ChannelState {
  alarm: ChannelAlarm | null;
  // When the alarm last cleared, as the alarm notifier was told (milliseconds since 1970);
  // null while raised or never raised.
  alarmClearedAt?: number | null;
  channelId: string;
  channels: number;
  deviceName: string;
  error: string;
  // The stream's last change of rate or channels on one connection, which the recording
  // converts to the channel's format; empty when there was none.
  formatChange?: string;
  hasVideo: number;
  // Audio the recording lacks: in the segment being written, and since the channel started
  // (silence put in for audio the source never delivered, and audio dropped at a full queue).
  missingInSegmentSeconds?: number;
  paddedSeconds?: number;
  droppedSeconds?: number;
  peak: number;
  recording: boolean;
  recordingSince: number; // milliseconds since 1970 UTC; 0 while not recording
  rms: number;
  sampleRate: number;
  source: string; // the sound card opened, or the stream's address with its password masked
  // Why the recording writes nothing, in plain words ("the archive volume is full"); empty
  // while its segments are written.
  writeProblem?: string;
}

// One folder of the archive with the free space of its volume; "folder" is relative to the
// archive folder (empty: the archive folder itself, or a channel's own folder outside it).
export interface ArchiveVolume {
  folder: string;
  channels: string[];
  failing: string[]; // the channels whose segments are not written
  freeBytes: number | null; // null: the volume could not be asked
  totalBytes: number | null;
  problem: string; // empty while it takes recordings
}

export interface BuildInfo {
  build: string;
  buildTime: string;
  version: string;
  // The server's clock when it answered (milliseconds since 1970), its zone's abbreviation
  // and offset from UTC then.
  serverTime?: number;
  timeZone?: string;
  utcOffsetMinutes?: number;
  // Problems the logger survived: the recording state it found damaged at its start and
  // kept aside, and why the last alarm mail was not sent. Absent when there are none.
  stateError?: string;
  emailError?: string;
  // Values of a hand-edited settings.json that the settings page would refuse; a channel
  // they concern is not started.
  settingsErrors?: string[];
  archiveVolumes?: ArchiveVolume[];
}

export interface Device {
  id: number;
  name: string;
  inputChannels: number;
  outputChannels: number;
  preferredSampleRate: number;
}

export interface SegmentDay {
  date: string;
  segmentCount: number;
}

export interface Segment {
  path: string;
  date: string;
  time: string;
  sizeBytes: number;
  isVideo: boolean;
  format: string;
  durationSeconds: number; // read from the content; 0 when it cannot be read
  segment: string; // the date folder and file name: how the media addresses name it
}

// The settings document as the program stores it; the settings screens edit the members
// they know and pass every other member through unchanged.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type SettingsDoc = { [key: string]: Json };

// How the program shows a stored secret: the mask text and the dotted paths of the members
// that hold one.
export interface SecretFields {
  mask: string;
  fields: string[];
}

// What one webhook delivery did.
export interface WebhookResult {
  attempted: boolean;
  ok: boolean;
  status: number;
  url: string;
  response: string;
  error: string;
  warnings: string[];
}

// What the maker's update server offers, compared with the version running.
export interface UpdateCheck {
  available: boolean;
  current: string;
  latest: string;
  url: string;
  sha256: string;
  error: string;
}

// The query of both span export routes; from and to are the logger's local wall-clock time.
export interface SpanQuery {
  channel: string;
  from: string;
  to: string;
  media: 'audio' | 'video';
}

export interface SpanNote {
  a: string;
  b: string;
  code: string;
  secs: number;
  text: string;
}

// What an export of a span would hold; a refused one carries only its error and notes.
export interface SpanPlan {
  ok: boolean;
  error?: string;
  errorCode?: string;
  channel: string;
  channelName: string;
  media: string;
  requestedFrom: string;
  requestedTo: string;
  notes: SpanNote[];
  durationSecs?: number;
  filename?: string;
  format?: string;
  from?: string;
  to?: string;
  gaps?: { filled: boolean; from: string; secs: number; to: string }[];
  rf64?: boolean;
  segments?: { date: string; format: string; fromSecs: number; time: string; toSecs: number }[];
  signature?: string;
  sizeBytes?: number;
  sizeExact?: boolean;
}

export interface FolderListing {
  current?: string;
  parent?: string;
  dirs?: string[];
  error?: string;
}

// A refused call, with the server's own error text (and code) when it sent one.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code = '',
    readonly retryAfterSeconds = 0, // from a refusal's Retry-After: how long to wait
  ) {
    super(message);
  }
}

async function call<T>(path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let reply: Response;
  try {
    reply = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'The logger cannot be reached');
  }
  const text = await reply.text();
  let data: unknown = undefined;
  try {
    data = text ? JSON.parse(text) : undefined;
  } catch {
    // Not JSON: the status line says enough.
  }
  if (!reply.ok) {
    const { error, errorCode } = (data ?? {}) as { error?: unknown; errorCode?: unknown };
    throw new ApiError(
      reply.status,
      typeof error === 'string' && error ? error : `${reply.status} ${reply.statusText}`,
      typeof errorCode === 'string' ? errorCode : '',
      Number(reply.headers.get('Retry-After')) || 0,
    );
  }
  return data as T;
}

const query = (params: Record<string, string>) => new URLSearchParams(params).toString();

export const api = {
  me: () => call<Me>('/api/me'),
  login: (password: string) => call<{ ok: boolean }>('/api/login', { password }),
  logout: () => call<{ ok: boolean }>('/api/logout', {}),
  setPassword: (password: string, currentPassword?: string) =>
    call<{ ok: boolean; loginRequired: boolean }>('/api/password', currentPassword === undefined ? { password } : { password, currentPassword }),
  status: () => call<BuildInfo>('/api/status'),
  devices: (type: 'input' | 'output') => call<Device[]>(`/api/devices?${query({ type })}`),
  recordingState: () => call<Record<string, ChannelState>>('/api/recording/state'),
  start: (channelId: string) => call<{ ok: boolean }>('/api/recording/start', { channelId }),
  stop: (channelId: string) => call<{ ok: boolean }>('/api/recording/stop', { channelId }),
  monitor: () => call<{ monitoredChannel: string }>('/api/recording/monitor'),
  setMonitor: (channelId: string, active: boolean) =>
    call<{ monitoredChannel: string; ok: boolean }>('/api/recording/monitor', { channelId, active }),
  resetLoudness: (channelId: string) => call<{ ok: boolean }>('/api/recording/loudness/reset', { channelId }),
  days: (channel: string) => call<SegmentDay[]>(`/api/segments/dates?${query({ channel })}`),
  segments: (channel: string, date: string) => call<Segment[]>(`/api/segments/list?${query({ channel, date })}`),
  feedback: (msg: string) => call<{ ok: boolean }>('/api/feedback', { msg }),
  settings: () => call<SettingsDoc>('/api/settings'),
  saveSettings: (patch: SettingsDoc) => call<{ ok: boolean }>('/api/settings', patch),
  secretFields: () => call<SecretFields>('/api/settings/secrets'),
  testWebhook: (kind: 'active' | 'cleared') => call<WebhookResult>('/api/alarms/webhook/test', { kind }),
  updateCheck: () => call<UpdateCheck>('/api/update/check'),
  updateRun: (url: string, sha256: string) => call<{ ok: boolean }>('/api/update/run', { url, sha256 }),
  browseDir: (path: string) => call<FolderListing>(`/api/browse/dir?${query({ path })}`),
  spanPlan: (span: SpanQuery) => call<SpanPlan>(`/api/export/span/plan?${query({ ...span })}`),
};

// One channel live as an endless WAV stream.
export const monitorAudioUrl = (channelId: string) => `/api/recording/monitor/audio?${query({ ch: channelId })}`;
// A recorded segment by its channel and its place in the channel's archive: the server
// resolves it, so no address carries a path of the server.
export interface SegmentRef {
  channel: string;
  segment: string;
}
const media = (s: SegmentRef) => ({ channel: s.channel, segment: s.segment });
export const segmentUrl = (s: SegmentRef) => `/api/audio/segment?${query(media(s))}`;
export const hlsPlaylistUrl = (s: SegmentRef) => `/api/video/hls/playlist.m3u8?${query(media(s))}`;
export const waveformUrl = (s: SegmentRef) => `/api/audio/waveform?${query(media(s))}`;
// A clip of a segment, named by the logger as a span export of the same stretch is.
export const exportUrl = (s: SegmentRef, startSecs: number, endSecs: number) =>
  `/api/export?${query({ ...media(s), startSecs: startSecs.toFixed(3), endSecs: endSecs.toFixed(3) })}`;

export const spanDownloadUrl = (span: SpanQuery) => `/api/export/span?${query({ ...span })}`;

// Asks for a download and gives up the answer as soon as it is known to be good: the logger
// refuses what it cannot send (a selection it cannot cut, a segment that is gone) before its
// first byte, with a reason, which a download handed straight to the browser would hide.
export async function checkDownload(url: string): Promise<void> {
  const abort = new AbortController();
  let reply: Response;
  try {
    reply = await fetch(url, { credentials: 'same-origin', cache: 'no-store', signal: abort.signal });
  } catch {
    throw new ApiError(0, 'The logger cannot be reached');
  }
  if (reply.ok) {
    abort.abort();
    return;
  }
  const text = (await reply.text()).trim();
  let message = text;
  try {
    const error = (JSON.parse(text) as { error?: unknown }).error;
    if (typeof error === 'string' && error) message = error;
  } catch {
    // A plain text answer is the reason itself.
  }
  throw new ApiError(reply.status, message || `${reply.status} ${reply.statusText}`);
}

// Why a call failed, in words for the operator.
export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
