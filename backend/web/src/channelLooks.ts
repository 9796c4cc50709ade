// How each configured channel looks on every screen: its name and colour from the settings,
// in the settings' order. The settings' colour swatches show the same colour.
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError, type SettingsDoc } from './api';
import { channelsOrDefaults, palette, str, type Obj } from './settings/settingsJson';

// The colours a channel gets when its settings give none or an unusable one: the n-th
// channel the n-th of the palette, so that no two look alike until there are more than eight.
export const defaultColour = palette[0];

const usable = (colour: string) => /^#[0-9a-fA-F]{6}$/.test(colour);

export const colourOf = (c: Obj, index = 0): string => (usable(str(c.color)) ? str(c.color) : palette[index % palette.length]);

// The colour for a channel added to these: the first of the palette none of them has.
export function unusedColour(channels: Obj[]): string {
  const taken = new Set(channels.map((c, i) => colourOf(c, i).toLowerCase()));
  return palette.find((p) => !taken.has(p)) ?? palette[channels.length % palette.length];
}

export interface ChannelLook {
  id: string;
  name: string; // the id when the settings give no name
  colour: string;
  stream: boolean;
  deviceName: string; // the configured sound card; empty for streams and the default input
}

// Read once per screen (again while it cannot be read); empty until the settings arrive.
// `onSettings` sees the document too, for a screen that needs more of it.
export function useChannelLooks(onSettings?: (doc: SettingsDoc) => void): ChannelLook[] {
  return useChannelLooksRead(onSettings).looks;
}

// The same, and whether the settings' answer came (or failed): a screen that picks a channel
// by the settings' order waits for it.
export function useChannelLooksRead(onSettings?: (doc: SettingsDoc) => void): { looks: ChannelLook[]; read: boolean } {
  const [looks, setLooks] = useState<ChannelLook[]>([]);
  const [read, setRead] = useState(false);
  useEffect(() => {
    let alive = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    // A screen opened while the program restarts finds no answer; it asks again until one
    // comes, so that a wall display does not show bare ids until someone reloads it.
    const ask = (delayMs: number) =>
      api.settings().then(
        (doc) => {
          if (!alive) return;
          setRead(true);
          setLooks(
            channelsOrDefaults(doc).channels.map((c, i) => {
              const stream = str(c.sourceType, 'soundcard') === 'stream';
              return { id: str(c.id), name: str(c.name) || str(c.id), colour: colourOf(c, i), stream, deviceName: stream ? '' : str(c.deviceName) };
            }),
          );
          onSettings?.(doc);
        },
        (e: unknown) => {
          if (!alive) return;
          setRead(true);
          const unreachable = !(e instanceof ApiError) || e.status === 0 || e.status >= 500;
          if (unreachable) retry = setTimeout(() => ask(Math.min(delayMs * 2, 10000)), delayMs);
        },
      );
    ask(1000);
    return () => {
      alive = false;
      if (retry !== undefined) clearTimeout(retry);
    };
  }, []);
  return { looks, read };
}

// The ids in the settings' order, then those the settings do not name, sorted.
export function inSettingsOrder(ids: string[], looks: ChannelLook[]): string[] {
  const known = looks.map((l) => l.id).filter((id) => ids.includes(id));
  return [...known, ...ids.filter((id) => !known.includes(id)).sort()];
}

export function lookOf(looks: ChannelLook[], id: string): ChannelLook {
  return looks.find((l) => l.id === id) ?? { id, name: id, colour: defaultColour, stream: false, deviceName: '' };
}
