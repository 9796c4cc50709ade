// The System tab: archive folder, playback device, control ports and software updates.
import { useEffect, useState } from 'preact/hooks';
import type { Device, Json, SettingsDoc } from '../api';
import { UpdateCard } from '../Updates';
import { FolderField } from './FolderField';
import { Check, type Edit, Field, NumberInput, Select, TextInput } from './FormFields';
import { bool, senderList, str } from './settingsJson';

// The senders as lines of text; the draft gets the non-empty lines, trimmed, while the
// text keeps what is being typed (an empty last line included).
function SenderList({ value, onChange }: { value: Json | undefined; onChange: (v: Json) => void }) {
  const senders = senderList(value);
  const [text, setText] = useState(senders.join('\n'));
  const clean = (t: string) => t.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  useEffect(() => {
    if (JSON.stringify(clean(text)) !== JSON.stringify(senders)) setText(senders.join('\n'));
  }, [JSON.stringify(senders)]);
  return (
    <textarea
      id="udp-senders"
      rows={3}
      spellcheck={false}
      placeholder={'192.168.10.20\n10.0.5.0/24'}
      value={text}
      onInput={(e) => {
        setText(e.currentTarget.value);
        onChange(clean(e.currentTarget.value));
      }}
    />
  );
}

export function SystemEditor({ draft, edit, outputs }: { draft: SettingsDoc; edit: Edit; outputs: Device[] | null }) {
  const playback: [string, string][] = [['', 'No local playback'], ...(outputs ?? []).map((d): [string, string] => [d.name, d.name])];
  return (
    <div class="cards">
      <article class="card" aria-labelledby="storage-title">
        <h2 id="storage-title">Archive and playback</h2>
        <FolderField id="archive-dir" label="Main archive folder" value={str(draft.archiveDir)} onChange={(v) => edit(['archiveDir'], v)} hint="Each channel without a folder of its own records into a sub-folder named after its id." />
        <Field id="playback" label="Monitor playback device">
          <Select id="playback" value={str(draft.playbackDevice)} options={playback} onChange={(v) => edit(['playbackDevice'], v)} />
        </Field>
      </article>
      <article class="card" aria-labelledby="control-title">
        <h2 id="control-title">Control ports</h2>
        <p class="muted small">Automation starts and stops recordings through these ports. Changes take effect when the logger restarts.</p>
        <Check id="udp-on" label="UDP command port" checked={bool(draft.udpEnabled, true)} onChange={(v) => edit(['udpEnabled'], v)} />
        <Field id="udp-port" label="UDP port" hint="Commands come without a password: only this machine and the senders below are heard.">
          <NumberInput id="udp-port" value={draft.udpPort ?? 9263} min={1} max={65535} onChange={(v) => edit(['udpPort'], v)} />
        </Field>
        <Field id="udp-senders" label="Other machines that may send UDP commands" hint="One IPv4 address (192.168.10.20) or subnet (10.0.5.0/24) a line. Empty: this machine only.">
          <SenderList value={draft.udpAllowedSenders} onChange={(v) => edit(['udpAllowedSenders'], v)} />
        </Field>
        <Check id="ws-on" label="WebSocket control port" checked={bool(draft.wsEnabled, true)} onChange={(v) => edit(['wsEnabled'], v)} />
        <Field id="ws-port" label="WebSocket port">
          <NumberInput id="ws-port" value={draft.wsPort ?? 9264} min={1} max={65535} onChange={(v) => edit(['wsPort'], v)} />
        </Field>
        <Field id="token" label="Control token" hint="Other machines connect with ?token= and this value. Empty: only this machine may connect.">
          <TextInput id="token" type="password" autocomplete="new-password" value={str(draft.controlApiToken)} onChange={(v) => edit(['controlApiToken'], v)} />
        </Field>
      </article>
      <UpdateCard />
    </div>
  );
}
