// How each configured channel looks on every screen: its name and colour from the settings,
// in the settings' order. The settings' colour swatches show the same colour.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api';
import { channelArray, str, type Obj } from './settings/settingsJson';

// The logger's own colour for a channel whose settings give none or an unusable one.
export const defaultColour = '#3b82f6';

export const colourOf = (c: Obj): string => (/^#[0-9a-fA-F]{6}$/.test(str(c.color)) ? str(c.color) : defaultColour);

export interface ChannelLook {
  id: string;
  name: string; // the id when the settings give no name
  colour: string;
  stream: boolean;
  deviceName: string; // the configured sound card; empty for streams and the default input
}

// Read once per screen; empty until the settings arrive (or when they cannot be read).
export function useChannelLooks(): ChannelLook[] {
  const [looks, setLooks] = useState<ChannelLook[]>([]);
  useEffect(() => {
    let alive = true;
    api.settings().then(
      (doc) => {
        if (!alive) return;
        setLooks(
          channelArray(doc.channels).map((c) => {
            const stream = str(c.sourceType, 'soundcard') === 'stream';
            return { id: str(c.id), name: str(c.name) || str(c.id), colour: colourOf(c), stream, deviceName: stream ? '' : str(c.deviceName) };
          }),
        );
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return looks;
}

// The ids in the settings' order, then those the settings do not name, sorted.
export function inSettingsOrder(ids: string[], looks: ChannelLook[]): string[] {
  const known = looks.map((l) => l.id).filter((id) => ids.includes(id));
  return [...known, ...ids.filter((id) => !known.includes(id)).sort()];
}

export function lookOf(looks: ChannelLook[], id: string): ChannelLook {
  return looks.find((l) => l.id === id) ?? { id, name: id, colour: defaultColour, stream: false, deviceName: '' };
}
