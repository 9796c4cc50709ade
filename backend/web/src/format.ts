// Small display helpers shared by the screens.

// Linear full scale to dBFS; silence reads as minus infinity.
export function toDb(linear: number): number {
  return linear > 0 ? 20 * Math.log10(linear) : -Infinity;
}

export function dbText(db: number): string {
  return Number.isFinite(db) ? db.toFixed(1) : '-\u221e';
}

export function bytesText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// "HH-MM-SS" (a segment's name) as seconds of the day, or null for another name.
export function secondsOfDay(time: string): number | null {
  const m = /^(\d{2})-(\d{2})-(\d{2})$/.exec(time);
  if (!m) return null;
  const [h, min, s] = [Number(m[1]), Number(m[2]), Number(m[3])];
  return h < 24 && min < 60 && s < 60 ? h * 3600 + min * 60 + s : null;
}

// A length as "M:SS" or "H:MM:SS". Read to the millisecond first: a span of 50.000 s that
// arithmetic made 49.99999997 is "0:50", not "0:49".
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(Math.round(seconds * 1000) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}

// Seconds of the day as the wall-clock time "HH:MM:SS" (past midnight it goes on from 00:00).
export function dayClockText(seconds: number): string {
  const s = ((Math.floor(seconds) % 86400) + 86400) % 86400;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

// clockText with tenths of a second, for the edges of a selection.
export function preciseClockText(seconds: number): string {
  const tenths = Math.max(0, Math.round(seconds * 10));
  return `${clockText(Math.floor(tenths / 10))}.${tenths % 10}`;
}

export const manualHref = '/manual/user_manual_en.html';
