// The settings screens: channels, alarms and the system (#/settings, #/settings/alarms,
// #/settings/system). One draft of the whole settings document is edited across the three;
// saving sends only the top-level members that changed (the program replaces each member
// whole) and reads the document back. Secrets come masked and go back masked unless they
// were changed; members the screens do not know are passed through untouched.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, failureText, type Device, type FolderListing, type Json, type SettingsDoc, type WebhookResult } from './api';
import { UpdateCard } from './Updates';

type Tab = 'channels' | 'alarms' | 'system';
type Obj = { [key: string]: Json };

const defaultColour = '#3b82f6';

function tabFromHash(): Tab {
  const sub = location.hash.replace(/^#\/?settings\/?/, '');
  return sub === 'alarms' || sub === 'system' ? sub : 'channels';
}

const isObj = (v: Json | undefined): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const obj = (v: Json | undefined): Obj => (isObj(v) ? v : {});
export const str = (v: Json | undefined, def = ''): string => (v === undefined || v === null ? def : String(v));
const num = (v: Json | undefined, def: number): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : def;
};
const bool = (v: Json | undefined, def: boolean): boolean =>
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

function defaultChannels(): Obj[] {
  return [1, 2, 3, 4].map((n) => ({ id: `ch${n}`, name: `Channel ${n}` }));
}

// The document as the screens edit it: the channels always as an array.
function toDraft(doc: SettingsDoc): { draft: SettingsDoc; defaults: boolean } {
  const list = channelArray(doc.channels);
  return { draft: { ...doc, channels: list.length ? list : defaultChannels() }, defaults: list.length === 0 };
}

function setIn(doc: SettingsDoc, path: string[], value: Json): SettingsDoc {
  const [head, ...rest] = path;
  return { ...doc, [head]: rest.length ? setIn(obj(doc[head]), rest, value) : value };
}

function changedMembers(draft: SettingsDoc, base: SettingsDoc): SettingsDoc {
  const patch: SettingsDoc = {};
  for (const key of Object.keys(draft)) if (JSON.stringify(draft[key]) !== JSON.stringify(base[key])) patch[key] = draft[key];
  return patch;
}

function originOf(url: string): string {
  try {
    const u = new URL(url);
    return `${u.protocol}//${u.host}`;
  } catch {
    return url;
  }
}

function senderList(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.map((e) => String(e)) : [];
}

// "a.b.c.d" or "a.b.c.d/n", as the UDP control port reads them.
function isIpv4Sender(text: string): boolean {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:\/(\d{1,2}))?$/.exec(text);
  if (!m) return false;
  const octets = m.slice(1, 5);
  if (octets.some((o) => Number(o) > 255 || (o.length > 1 && o.startsWith('0')))) return false;
  return m[5] === undefined || Number(m[5]) <= 32;
}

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

// Problems that would store settings the logger cannot use, in words.
function problems(draft: SettingsDoc): string[] {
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

export function Settings() {
  const [tab, setTab] = useState<Tab>(tabFromHash);
  const [base, setBase] = useState<SettingsDoc | null>(null);
  const [draft, setDraft] = useState<SettingsDoc | null>(null);
  const [defaults, setDefaults] = useState(false);
  const [mask, setMask] = useState('');
  const [loadError, setLoadError] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);
  const [inputs, setInputs] = useState<Device[] | null>(null);
  const [outputs, setOutputs] = useState<Device[] | null>(null);

  const load = () =>
    Promise.all([api.settings(), api.secretFields()]).then(
      ([doc, secrets]) => {
        const { draft: d, defaults: usesDefaults } = toDraft(doc);
        setMask(secrets.mask);
        setBase(d);
        setDraft(d);
        setDefaults(usesDefaults);
        setLoadError('');
      },
      (e) => setLoadError(failureText(e)),
    );

  useEffect(() => {
    void load();
    api.devices('input').then(setInputs, () => setInputs([]));
    api.devices('output').then(setOutputs, () => setOutputs([]));
    const onHash = () => setTab(tabFromHash());
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const patch = useMemo(() => (draft && base ? changedMembers(draft, base) : {}), [draft, base]);
  const dirty = Object.keys(patch).length > 0;

  if (!draft || !base)
    return (
      <section aria-labelledby="settings-title">
        <h1 id="settings-title">Settings</h1>
        {loadError ? (
          <p class="error" role="alert">
            {loadError} <button class="secondary" onClick={() => void load()}>Try again</button>
          </p>
        ) : (
          <p class="muted">Loading&hellip;</p>
        )}
      </section>
    );

  const edit = (path: string[], value: Json) => {
    setMessage(null);
    setDraft((d) => (d ? setIn(d, path, value) : d));
  };

  const save = async () => {
    const found = problems(draft);
    if (found.length) {
      setMessage({ error: true, text: found.join(' ') });
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      await api.saveSettings(patch);
      setMessage({ error: false, text: 'Saved. The channels follow the new settings.' });
    } catch (e) {
      setMessage({ error: true, text: failureText(e) });
    } finally {
      setBusy(false);
      await load();
    }
  };

  const link = (t: Tab, label: string) => (
    <a href={t === 'channels' ? '#/settings' : `#/settings/${t}`} aria-current={tab === t ? 'page' : undefined}>
      {label}
    </a>
  );

  return (
    <section aria-labelledby="settings-title" class="settings">
      <h1 id="settings-title">Settings</h1>
      <nav class="subnav" aria-label="Settings sections">
        {link('channels', 'Channels')}
        {link('alarms', 'Alarms')}
        {link('system', 'System')}
      </nav>
      {tab === 'channels' && <ChannelsEditor draft={draft} edit={edit} inputs={inputs} defaults={defaults} base={base} />}
      {tab === 'alarms' && <AlarmsEditor draft={draft} base={base} edit={edit} mask={mask} unsaved={'alarms' in patch} />}
      {tab === 'system' && <SystemEditor draft={draft} edit={edit} outputs={outputs} />}
      <div class="savebar" role="region" aria-label="Save settings">
        <button onClick={save} disabled={busy || !dirty} data-testid="save-settings">
          Save changes
        </button>
        <button class="secondary" disabled={busy || !dirty} onClick={() => (setDraft(base), setMessage(null))}>
          Discard changes
        </button>
        <span class={message ? (message.error ? 'error' : 'ok') : 'muted small'} role="status" data-testid="settings-status">
          {message ? message.text : dirty ? 'Unsaved changes.' : ''}
        </span>
      </div>
    </section>
  );
}

type Edit = (path: string[], value: Json) => void;

// A labelled control; `id` ties the label to it.
function Field({ id, label, hint, children }: { id: string; label: string; hint?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="field">
      <label for={id}>{label}</label>
      {children}
      {hint && <p class="muted small hint">{hint}</p>}
    </div>
  );
}

function TextInput({ id, value, onChange, type = 'text', placeholder, autocomplete }: { id: string; value: string; onChange: (v: string) => void; type?: string; placeholder?: string; autocomplete?: string }) {
  return <input id={id} type={type} value={value} placeholder={placeholder} autocomplete={autocomplete ?? 'off'} spellcheck={false} onInput={(e) => onChange(e.currentTarget.value)} />;
}

function NumberInput({ id, value, onChange, min, max, step }: { id: string; value: Json | undefined; onChange: (v: Json) => void; min?: number; max?: number; step?: number }) {
  return (
    <input
      id={id}
      type="number"
      inputMode="decimal"
      value={value === undefined || value === null ? '' : String(value)}
      min={min}
      max={max}
      step={step ?? 1}
      onInput={(e) => {
        const text = e.currentTarget.value;
        onChange(text === '' ? null : Number(text));
      }}
    />
  );
}

function Check({ id, label, checked, onChange }: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <div class="check">
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <label for={id}>{label}</label>
    </div>
  );
}

function Select({ id, value, options, onChange }: { id: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  const known = options.some(([v]) => v === value);
  return (
    <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
      {!known && <option value={value}>{value} (as stored)</option>}
      {options.map(([v, label]) => (
        <option key={v} value={v}>
          {label}
        </option>
      ))}
    </select>
  );
}

// A folder text field with a browser over the machine's local folders.
function FolderField({ id, label, value, placeholder, onChange, hint }: { id: string; label: string; value: string; placeholder?: string; onChange: (v: string) => void; hint?: string }) {
  const [open, setOpen] = useState(false);
  return (
    <Field id={id} label={label} hint={hint}>
      <div class="inline">
        <TextInput id={id} value={value} placeholder={placeholder} onChange={onChange} />
        <button type="button" class="secondary" aria-expanded={open} aria-controls={`${id}-browser`} onClick={() => setOpen(!open)}>
          Browse&hellip;
        </button>
      </div>
      {open && (
        <FolderBrowser
          id={`${id}-browser`}
          start={value || placeholder || ''}
          onPick={(path) => {
            onChange(path.length > 1 ? path.replace(/\/$/, '') : path);
            setOpen(false);
          }}
          onClose={() => setOpen(false)}
        />
      )}
    </Field>
  );
}

function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut > 0 ? trimmed.slice(0, cut) : cut === 0 && trimmed.length > 1 ? '/' : '';
}

function FolderBrowser({ id, start, onPick, onClose }: { id: string; start: string; onPick: (path: string) => void; onClose: () => void }) {
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [error, setError] = useState('');

  // With fallBack, a folder that does not exist (yet) opens its nearest existing parent.
  const go = (path: string, fallBack: boolean): Promise<void> =>
    api.browseDir(path).then(
      (l): Promise<void> | void => {
        if (l.error && fallBack && path) return go(parentOf(path), true);
        setError(l.error ?? '');
        setListing(l);
      },
      (e) => {
        setError(failureText(e));
        if (fallBack) void go('', false);
      },
    );

  useEffect(() => {
    void go(start, true);
  }, []);

  const current = listing?.current ?? '';
  const join = (name: string) => (current ? `${current}${current.endsWith('/') ? '' : '/'}${name}` : name);
  return (
    <div class="folder-browser" id={id} role="group" aria-label="Folder browser" data-testid="folder-browser">
      <p class="small">
        <strong>{current || 'Storage roots'}</strong>
      </p>
      {error && <p class="error small">{error}</p>}
      <ul>
        {listing?.parent !== undefined && current && (
          <li>
            <button type="button" class="link" onClick={() => void go(listing.parent ?? '', false)}>
              &uarr; {listing.parent ? 'Up' : 'Storage roots'}
            </button>
          </li>
        )}
        {(listing?.dirs ?? []).map((name) => (
          <li key={name}>
            <button type="button" class="link" onClick={() => void go(join(name), false)}>
              {name}
            </button>
          </li>
        ))}
        {listing && (listing.dirs ?? []).length === 0 && <li class="muted small">No folders here.</li>}
      </ul>
      <div class="inline">
        <button type="button" disabled={!current} onClick={() => onPick(current)}>
          Use this folder
        </button>
        <button type="button" class="secondary" onClick={onClose}>
          Cancel
        </button>
      </div>
    </div>
  );
}

const formats: [string, string][] = [
  ['pcm16', 'WAV, 16-bit'],
  ['pcm24', 'WAV, 24-bit'],
  ['mp3', 'MP3'],
  ['mp2', 'MP2'],
  ['ogg', 'Ogg Vorbis'],
];
const bitrates = [64, 96, 128, 160, 192, 224, 256, 320];

function ChannelsEditor({ draft, base, edit, inputs, defaults }: { draft: SettingsDoc; base: SettingsDoc; edit: Edit; inputs: Device[] | null; defaults: boolean }) {
  const list = channelArray(draft.channels);
  const storedIds = new Set(defaults ? [] : channelArray(base.channels).map((c) => str(c.id)));
  const [confirm, setConfirm] = useState<string | null>(null);

  const setList = (next: Obj[]) => edit(['channels'], next);
  const setField = (i: number, key: string, value: Json) => setList(list.map((c, n) => (n === i ? { ...c, [key]: value } : c)));
  const add = () => {
    const taken = new Set(list.map((c) => str(c.id)));
    let n = list.length + 1;
    while (taken.has(`ch${n}`)) n++;
    setList([...list, { id: `ch${n}`, name: `Channel ${n}`, enabled: true, sourceType: 'soundcard', deviceName: '', channels: 2, sampleRate: 48000, format: 'pcm24', bitrate: 256, retentionDays: 30 }]);
    requestAnimationFrame(() => document.getElementById(`ch-${list.length}-id`)?.focus());
  };

  return (
    <div>
      {defaults && <p class="muted">No channels are configured, so the logger runs these four default channels. Saving stores them as yours.</p>}
      <div class="cards">
        {list.map((c, i) => {
          const p = `ch-${i}`;
          const source = str(c.sourceType, 'soundcard');
          const format = str(c.format, 'pcm24');
          const id = str(c.id);
          const deviceOptions: [string, string][] = (inputs ?? []).map((d) => [d.name, `${d.name} (${d.inputChannels} ch)`]);
          return (
            <article class="card channel-settings" key={i} data-channel-settings={id} aria-label={`Channel ${str(c.name) || id}`} style={{ '--channel-colour': str(c.color) || defaultColour }}>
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
                  Colour <input id={`${p}-color`} type="color" value={/^#[0-9a-fA-F]{6}$/.test(str(c.color)) ? str(c.color) : defaultColour} onInput={(e) => setField(i, 'color', e.currentTarget.value)} />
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
                  <Check id={`${p}-video`} label="Also record the video" checked={bool(c.logVideo, false)} onChange={(v) => setField(i, 'logVideo', v)} />
                </>
              ) : (
                <Field id={`${p}-device`} label="Input device" hint={inputs === null ? 'Asking the sound system\u2026' : inputs.length === 0 ? 'The sound system lists no input.' : undefined}>
                  <Select id={`${p}-device`} value={str(c.deviceName)} options={[['', 'Choose a device'], ...deviceOptions]} onChange={(v) => setField(i, 'deviceName', v)} />
                </Field>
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

function AlarmsEditor({ draft, base, edit, mask, unsaved }: { draft: SettingsDoc; base: SettingsDoc; edit: Edit; mask: string; unsaved: boolean }) {
  const alarms = obj(draft.alarms);
  const smtp = obj(alarms.smtp);
  const storedSmtp = obj(obj(base.alarms).smtp);
  const storedAlarms = obj(base.alarms);
  const a = (key: string) => ['alarms', key];
  const s = (key: string) => ['alarms', 'smtp', key];

  // A stored password goes back only to the server it was entered for.
  const setHost = (host: string) => {
    edit(s('host'), host);
    if (str(smtp.password) === mask && host.trim().toLowerCase() !== str(storedSmtp.host).trim().toLowerCase()) edit(s('password'), '');
  };
  const passwordDropped = str(storedSmtp.password) === mask && str(smtp.password) === '';
  const headersDropped =
    str(alarms.webhookHeaders).includes(mask) &&
    [alarms.webhookUrl, alarms.webhookClearUrl].some((u) => str(u) && ![storedAlarms.webhookUrl, storedAlarms.webhookClearUrl].map((x) => originOf(str(x))).includes(originOf(str(u))));

  return (
    <div class="cards">
      <article class="card" aria-labelledby="silence-title">
        <h2 id="silence-title">Silence alarm</h2>
        <Field id="threshold" label="Threshold (dBFS)" hint="A channel below this level raises the alarm.">
          <NumberInput id="threshold" value={alarms.silenceThresholdDb ?? -45} step={0.5} max={0} onChange={(v) => edit(a('silenceThresholdDb'), v)} />
        </Field>
        <Field id="duration" label="After (seconds)">
          <NumberInput id="duration" value={alarms.silenceDurationSecs ?? 10} min={1} onChange={(v) => edit(a('silenceDurationSecs'), v)} />
        </Field>
      </article>

      <article class="card" aria-labelledby="email-title">
        <h2 id="email-title">E-mail</h2>
        <Check id="email-on" label="Send alarms by e-mail" checked={bool(alarms.emailEnabled, false)} onChange={(v) => edit(a('emailEnabled'), v)} />
        <div class="inline">
          <Field id="smtp-host" label="SMTP server">
            <TextInput id="smtp-host" value={str(smtp.host)} placeholder="localhost" onChange={setHost} />
          </Field>
          <Field id="smtp-port" label="Port">
            <NumberInput id="smtp-port" value={smtp.port ?? 25} min={1} max={65535} onChange={(v) => edit(s('port'), v)} />
          </Field>
        </div>
        <Field id="smtp-user" label="User (empty: no login)">
          <TextInput id="smtp-user" value={str(smtp.user)} autocomplete="username" onChange={(v) => edit(s('user'), v)} />
        </Field>
        <Field id="smtp-password" label="Password" hint={passwordDropped ? 'Enter the password again: the stored one is kept only for the server it was entered for.' : undefined}>
          <TextInput id="smtp-password" type="password" autocomplete="new-password" value={str(smtp.password)} onChange={(v) => edit(s('password'), v)} />
        </Field>
        <Field id="smtp-from" label="From">
          <TextInput id="smtp-from" value={str(smtp.from)} onChange={(v) => edit(s('from'), v)} />
        </Field>
        <Field id="smtp-to" label="To (one address)">
          <TextInput id="smtp-to" type="email" value={str(smtp.to)} onChange={(v) => edit(s('to'), v)} />
        </Field>
      </article>

      <article class="card" aria-labelledby="webhook-title">
        <h2 id="webhook-title">Webhooks</h2>
        <Check id="webhook-on" label="Post alarms to a webhook" checked={bool(alarms.webhookEnabled, false)} onChange={(v) => edit(a('webhookEnabled'), v)} />
        <Field id="webhook-url" label="Address">
          <TextInput id="webhook-url" type="url" value={str(alarms.webhookUrl)} placeholder="https://hooks.example/alarm" onChange={(v) => edit(a('webhookUrl'), v)} />
        </Field>
        <Field id="webhook-clear-url" label="Address for cleared alarms (empty: the same)">
          <TextInput id="webhook-clear-url" type="url" value={str(alarms.webhookClearUrl)} onChange={(v) => edit(a('webhookClearUrl'), v)} />
        </Field>
        <Field id="webhook-active-body" label="Body of an alarm (empty: the standard JSON)" hint={<>Placeholders such as <code>{'{{channelName}}'}</code>, <code>{'{{levelDb}}'}</code> or <code>{'{{time}}'}</code> are filled in JSON-escaped.</>}>
          <textarea id="webhook-active-body" rows={3} spellcheck={false} value={str(alarms.webhookActiveBody)} onInput={(e) => edit(a('webhookActiveBody'), e.currentTarget.value)} />
        </Field>
        <Field id="webhook-clear-body" label="Body of a cleared alarm (empty: the standard JSON)">
          <textarea id="webhook-clear-body" rows={3} spellcheck={false} value={str(alarms.webhookClearBody)} onInput={(e) => edit(a('webhookClearBody'), e.currentTarget.value)} />
        </Field>
        <Field
          id="webhook-headers"
          label="Extra header lines (Name: value)"
          hint={headersDropped ? 'The address names another server: enter the masked header values again.' : `Stored values show as ${mask}; they are kept while the address names the same server.`}
        >
          <textarea id="webhook-headers" rows={3} spellcheck={false} value={str(alarms.webhookHeaders)} onInput={(e) => edit(a('webhookHeaders'), e.currentTarget.value)} />
        </Field>
        <WebhookTest unsaved={unsaved} />
      </article>
    </div>
  );
}

function WebhookTest({ unsaved }: { unsaved: boolean }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<WebhookResult | null>(null);
  const [error, setError] = useState('');

  const run = async (kind: 'active' | 'cleared') => {
    setBusy(true);
    setError('');
    setResult(null);
    try {
      setResult(await api.testWebhook(kind));
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="webhook-test">
      <h3>Test</h3>
      <p class="muted small">{unsaved ? 'Save first: the test uses the saved settings.' : 'Sends a test alarm for the first channel now, even while webhooks are off.'}</p>
      <div class="inline">
        <button type="button" disabled={busy || unsaved} onClick={() => run('active')} data-testid="webhook-test">
          {busy ? 'Sending\u2026' : 'Send test alarm'}
        </button>
        <button type="button" class="secondary" disabled={busy || unsaved} onClick={() => run('cleared')}>
          Send test recovery
        </button>
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      {result && (
        <div role="status" data-testid="webhook-result">
          <p class={result.ok ? 'ok' : 'error'}>{result.ok ? `Delivered: HTTP ${result.status}` : result.status ? `Refused: HTTP ${result.status}` : result.attempted ? 'Not delivered' : 'Not sent'}</p>
          <dl class="facts">
            <dt>Address</dt>
            <dd>{result.url || '\u2014'}</dd>
            {result.error && (
              <>
                <dt>Error</dt>
                <dd>{result.error}</dd>
              </>
            )}
          </dl>
          {result.warnings.length > 0 && (
            <ul class="small">
              {result.warnings.map((w, i) => (
                <li key={i}>{w}</li>
              ))}
            </ul>
          )}
          {result.response && <pre class="response">{result.response}</pre>}
        </div>
      )}
    </div>
  );
}

function SystemEditor({ draft, edit, outputs }: { draft: SettingsDoc; edit: Edit; outputs: Device[] | null }) {
  const playback: [string, string][] = [['', 'System default output'], ...(outputs ?? []).map((d): [string, string] => [d.name, d.name])];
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
