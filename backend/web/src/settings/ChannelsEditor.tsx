// The Channels tab: one card per channel, added and removed in the draft.
import { useState } from 'preact/hooks';
import type { Device, Json, SettingsDoc } from '../api';
import { colourOf, unusedColour } from '../channelLooks';
import { FolderField } from './FolderField';
import { Check, type Edit, Field, NumberInput, Select, TextInput } from './FormFields';
import { bool, channelArray, num, type Obj, str } from './settingsJson';

const formats: [string, string][] = [
  ['pcm16', 'WAV, 16-bit'],
  ['pcm24', 'WAV, 24-bit'],
  ['mp3', 'MP3'],
  ['mp2', 'MP2'],
  ['ogg', 'Ogg Vorbis'],
];
const bitrates = [64, 96, 128, 160, 192, 224, 256, 320];

// A channel's field the last save was refused for, with the reason.
export interface FieldProblem {
  channel: string;
  field: string;
  text: string;
}

export function ChannelsEditor({
  draft,
  base,
  edit,
  inputs,
  defaults,
  problem,
  channelErrors,
}: {
  draft: SettingsDoc;
  base: SettingsDoc;
  edit: Edit;
  inputs: Device[] | null;
  defaults: boolean;
  problem: FieldProblem | null;
  channelErrors: Record<string, string>;
}) {
  const list = channelArray(draft.channels);
  // The default channels' note holds only while they are untouched: once changed they are
  // the operator's.
  const untouchedDefaults = defaults && JSON.stringify(draft.channels) === JSON.stringify(base.channels);
  const storedIds = new Set(defaults ? [] : channelArray(base.channels).map((c) => str(c.id)));
  const [confirm, setConfirm] = useState<string | null>(null);

  const setList = (next: Obj[]) => edit(['channels'], next);
  const setField = (i: number, key: string, value: Json) => setList(list.map((c, n) => (n === i ? { ...c, [key]: value } : c)));
  const add = () => {
    const taken = new Set(list.map((c) => str(c.id)));
    let n = list.length + 1;
    while (taken.has(`ch${n}`)) n++;
    setList([...list, { id: `ch${n}`, name: `Channel ${n}`, color: unusedColour(list), enabled: true, sourceType: 'soundcard', deviceName: '', channels: 2, sampleRate: 48000, format: 'pcm24', bitrate: 256, retentionDays: 30 }]);
    requestAnimationFrame(() => document.getElementById(`ch-${list.length}-id`)?.focus());
  };

  return (
    <div>
      {untouchedDefaults && <p class="muted">No channels are configured, so the logger runs these four default channels. Saving stores them as yours.</p>}
      <div class="cards">
        {list.map((c, i) => {
          const p = `ch-${i}`;
          const source = str(c.sourceType, 'soundcard');
          const format = str(c.format, 'pcm24');
          const id = str(c.id);
          const deviceOptions: [string, string][] = (inputs ?? []).map((d) => [d.name, `${d.name} (${d.inputChannels} ch)`]);
          const refused = (field: string) =>
            problem && problem.channel === id && problem.field === field ? (
              <p class="error small" role="alert" data-testid={`refused-${field}`}>
                {problem.text}
              </p>
            ) : null;
          // What the logger reports for the channel as stored (not for an unsaved draft of it).
          const current = storedIds.has(id) ? channelErrors[id] : '';
          return (
            <article class="card channel-settings" key={i} data-channel-settings={id} aria-label={`Channel ${str(c.name) || id}`} style={{ '--channel-colour': colourOf(c, i) }}>
              <div class="channel-head">
                <span class="swatch" aria-hidden="true" />
                <h2>{str(c.name) || id || 'New channel'}</h2>
              </div>
              <Field id={`${p}-id`} label="Id" hint={storedIds.has(id) ? 'The id names the archive folder; it cannot be changed.' : 'Letters, digits, "_" and "-" make the best folder names.'}>
                {storedIds.has(id) ? <input id={`${p}-id`} value={id} readOnly /> : <TextInput id={`${p}-id`} value={id} onChange={(v) => setField(i, 'id', v)} />}
              </Field>
              <Field id={`${p}-name`} label="Name">
                <TextInput id={`${p}-name`} value={str(c.name)} onChange={(v) => setField(i, 'name', v)} />
              </Field>
              <div class="inline">
                <Check id={`${p}-enabled`} label="Enabled" checked={bool(c.enabled, true)} onChange={(v) => setField(i, 'enabled', v)} />
                <label class="colour" for={`${p}-color`}>
                  Colour <input id={`${p}-color`} type="color" value={colourOf(c, i)} onInput={(e) => setField(i, 'color', e.currentTarget.value)} />
                </label>
              </div>
              <Field id={`${p}-source`} label="Source">
                <Select id={`${p}-source`} value={source} options={[['soundcard', 'Sound card input'], ['stream', 'Network stream']]} onChange={(v) => setField(i, 'sourceType', v)} />
              </Field>
              {source === 'stream' ? (
                <>
                  <Field id={`${p}-url`} label="Stream address" hint="http(s), HLS, DASH, udp://, rtp:// or rtsp:// addresses.">
                    <TextInput id={`${p}-url`} value={str(c.streamUrl)} placeholder="https://radio.example/live.mp3" onChange={(v) => setField(i, 'streamUrl', v)} />
                  </Field>
                  {refused('streamUrl')}
                  <Check id={`${p}-video`} label="Also record the video" checked={bool(c.logVideo, false)} onChange={(v) => setField(i, 'logVideo', v)} />
                </>
              ) : (
                <Field id={`${p}-device`} label="Input device" hint={inputs === null ? 'Asking the sound system\u2026' : inputs.length === 0 ? 'The sound system lists no input.' : undefined}>
                  <Select id={`${p}-device`} value={str(c.deviceName)} options={[['', 'The default input'], ...deviceOptions]} onChange={(v) => setField(i, 'deviceName', v)} />
                </Field>
              )}
              {current && (
                <p class="error small" data-testid="channel-error">
                  Now: {current}
                </p>
              )}
              <div class="inline">
                <Field id={`${p}-channels`} label="Audio channels">
                  <Select id={`${p}-channels`} value={String(num(c.channels, 2) === 1 ? 1 : 2)} options={[['1', 'Mono'], ['2', 'Stereo']]} onChange={(v) => setField(i, 'channels', Number(v))} />
                </Field>
                <Field id={`${p}-rate`} label="Sample rate">
                  <Select id={`${p}-rate`} value={String(num(c.sampleRate, 48000))} options={[['32000', '32 kHz'], ['44100', '44.1 kHz'], ['48000', '48 kHz']]} onChange={(v) => setField(i, 'sampleRate', Number(v))} />
                </Field>
              </div>
              <div class="inline">
                <Field id={`${p}-format`} label="Segment format">
                  <Select id={`${p}-format`} value={format} options={formats} onChange={(v) => setField(i, 'format', v)} />
                </Field>
                {!format.startsWith('pcm') && (
                  <Field id={`${p}-bitrate`} label="Bit rate">
                    <Select id={`${p}-bitrate`} value={String(num(c.bitrate, 256))} options={bitrates.map((b) => [String(b), `${b} kbit/s`])} onChange={(v) => setField(i, 'bitrate', Number(v))} />
                  </Field>
                )}
              </div>
              <FolderField id={`${p}-path`} label="Archive folder" value={str(c.recordingPath)} placeholder={`${str(draft.archiveDir)}/${id}`} onChange={(v) => setField(i, 'recordingPath', v)} hint="Empty: a folder named after the id in the main archive folder." />
              {refused('recordingPath')}
              <Field id={`${p}-retention`} label="Keep recordings for (days)">
                <NumberInput id={`${p}-retention`} value={c.retentionDays ?? 30} min={1} onChange={(v) => setField(i, 'retentionDays', v)} />
              </Field>
              {confirm === `${i}` ? (
                <p class="inline">
                  <button class="danger" onClick={() => (setList(list.filter((_, n) => n !== i)), setConfirm(null))}>
                    Yes, remove {id}
                  </button>
                  <button class="secondary" onClick={() => setConfirm(null)}>
                    Keep it
                  </button>
                </p>
              ) : (
                <button class="secondary" onClick={() => setConfirm(`${i}`)}>
                  Remove channel
                </button>
              )}
              {confirm === `${i}` && <p class="muted small">Its recordings stay on disk; the retention no longer purges them.</p>}
            </article>
          );
        })}
      </div>
      <p>
        <button class="secondary" onClick={add}>
          Add channel
        </button>
      </p>
    </div>
  );
}
