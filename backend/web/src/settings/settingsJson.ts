// The settings document as the screens read and change it: typed reads of loose JSON
// members, the channel list as an array, the draft and the patch sent back, and the checks
// run before a save.
import type { Json, SettingsDoc } from '../api';

export type Obj = { [key: string]: Json };

export const isObj = (v: Json | undefined): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
export const obj = (v: Json | undefined): Obj => (isObj(v) ? v : {});
export const str = (v: Json | undefined, def = ''): string => (v === undefined || v === null ? def : String(v));
export const num = (v: Json | undefined, def: number): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : def;
};
export const bool = (v: Json | undefined, def: boolean): boolean =>
  v === undefined || v === null ? def : typeof v === 'string' ? !['', '0', 'false'].includes(v.toLowerCase()) : Boolean(v);

// The channel list as an array in the order the logger uses: an object's members by id, an
// array as it is; none configured means the logger's four default channels.
export function channelArray(channels: Json | undefined): Obj[] {
  if (Array.isArray(channels)) return channels.filter((c): c is Obj => isObj(c) && str(c.id) !== '');
  if (isObj(channels)) {
    const ids = Object.keys(channels).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return ids.map((id) => ({ ...obj(channels[id]), id }));
  }
  return [];
}

// The channels the logger runs when the settings configure none: the same four on every
// screen, with the names the logger gives them and a colour each.
export const palette = ['#3b82f6', '#e11d48', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#65a30d'];
export const defaultChannels = (): Obj[] =>
  [1, 2, 3, 4].map((n) => ({ id: `ch${n}`, name: `Channel ${n}`, color: palette[n - 1], sourceType: 'soundcard', deviceName: '' }));

// The channels the logger runs: those configured, else the defaults.
export function channelsOrDefaults(doc: SettingsDoc): { channels: Obj[]; defaults: boolean } {
  const list = channelArray(doc.channels);
  return list.length ? { channels: list, defaults: false } : { channels: defaultChannels(), defaults: true };
}

// The document as the screens edit it: the channels always as an array, each naming the
// source it shows (the logger takes no channel without one).
export function toDraft(doc: SettingsDoc): { draft: SettingsDoc; defaults: boolean } {
  const { channels, defaults } = channelsOrDefaults(doc);
  return { draft: { ...doc, channels: channels.map((c) => ({ ...c, sourceType: str(c.sourceType, 'soundcard') })) }, defaults };
}

export function setIn(doc: SettingsDoc, path: string[], value: Json): SettingsDoc {
  const [head, ...rest] = path;
  return { ...doc, [head]: rest.length ? setIn(obj(doc[head]), rest, value) : value };
}

export function changedMembers(draft: SettingsDoc, base: SettingsDoc): SettingsDoc {
  const patch: SettingsDoc = {};
  for (const key of Object.keys(draft)) if (JSON.stringify(draft[key]) !== JSON.stringify(base[key])) patch[key] = draft[key];
  return patch;
}

export function originOf(url: string): string {
  try {
    const u = new URL(url);
    return `${u.protocol}//${u.host}`;
  } catch {
    return url;
  }
}

export function senderList(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.map((e) => String(e)) : [];
}

// "a.b.c.d" or "a.b.c.d/n", as the UDP control port reads them.
export function isIpv4Sender(text: string): boolean {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:\/(\d{1,2}))?$/.exec(text);
  if (!m) return false;
  const octets = m.slice(1, 5);
  if (octets.some((o) => Number(o) > 255 || (o.length > 1 && o.startsWith('0')))) return false;
  return m[5] === undefined || Number(m[5]) <= 32;
}

// Problems that would store settings the logger cannot use, in words.
export function problems(draft: SettingsDoc): string[] {
  const out: string[] = [];
  const port = (v: Json | undefined, what: string) => {
    const n = num(v, NaN);
    if (!Number.isInteger(n) || n < 1 || n > 65535) out.push(`${what} must be a whole number from 1 to 65535.`);
  };
  const seen = new Set<string>();
  channelArray(draft.channels).forEach((c, i) => {
    const id = str(c.id).trim();
    const label = `Channel ${i + 1}`;
    if (!id) out.push(`${label} needs an id.`);
    else if (seen.has(id)) out.push(`The channel id "${id}" is used twice.`);
    seen.add(id);
    const days = num(c.retentionDays, 30);
    if (!Number.isInteger(days) || days < 1) out.push(`${label}: the retention must be at least one whole day.`);
    if (str(c.sourceType, 'soundcard') === 'stream' && !str(c.streamUrl).trim()) out.push(`${label}: a stream channel needs a stream address.`);
  });
  port(draft.udpPort, 'The UDP control port');
  for (const sender of senderList(draft.udpAllowedSenders))
    if (!isIpv4Sender(sender)) out.push(`The UDP sender "${sender}" is no IPv4 address or subnet (a.b.c.d or a.b.c.d/n).`);
  port(draft.wsPort, 'The WebSocket control port');
  const alarms = obj(draft.alarms);
  if (!Number.isFinite(num(alarms.silenceThresholdDb, -45))) out.push('The silence threshold must be a number.');
  const duration = num(alarms.silenceDurationSecs, 10);
  if (!Number.isInteger(duration) || duration < 1) out.push('The silence duration must be at least one whole second.');
  if (isObj(alarms.smtp) && alarms.smtp.port !== undefined) port(alarms.smtp.port, 'The SMTP port');
  return out;
}
