// The settings screens: channels, alarms and the system (#/settings, #/settings/alarms,
// #/settings/system). One draft of the whole settings document is edited across the three;
// saving sends only the top-level members that changed (the program replaces each member
// whole) and reads the document back. Secrets come masked and go back masked unless they
// were changed; members the screens do not know are passed through untouched. The page holds
// the draft and the save; each tab's editor and the form and JSON helpers are in settings/.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, ApiError, failureText, type Device, type Json, type SettingsDoc } from './api';
import { AlarmsEditor } from './settings/AlarmsEditor';
import { ChannelsEditor, type FieldProblem } from './settings/ChannelsEditor';
import { SystemEditor } from './settings/SystemEditor';
import { changedMembers, problems, setIn, toDraft } from './settings/settingsJson';

type Tab = 'channels' | 'alarms' | 'system';

const errorPollMs = 2000;

// A refused save that names one channel's field ("channels.<id>.<field>: <why>"), so that the
// reason is shown at the field as well.
function fieldProblemOf(message: { error: boolean; text: string } | null): FieldProblem | null {
  const m = message?.error ? /^channels\.([^.\s]+)\.(streamUrl|recordingPath): (.+)$/.exec(message.text) : null;
  return m ? { channel: m[1], field: m[2], text: m[3] } : null;
}

function tabFromHash(): Tab {
  const sub = location.hash.replace(/^#\/?settings\/?/, '');
  return sub === 'alarms' || sub === 'system' ? sub : 'channels';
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
  // Each channel's current error as the logger reports it, so that a saved change that the
  // channel cannot work with shows beside its fields.
  const [channelErrors, setChannelErrors] = useState<Record<string, string>>({});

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

  // Only the channels tab shows them, so only it asks.
  useEffect(() => {
    if (tab !== 'channels') return;
    const readErrors = () =>
      api.recordingState().then(
        (state) => setChannelErrors(Object.fromEntries(Object.entries(state).map(([id, c]) => [id, c.error ?? '']))),
        () => undefined, // the next round asks again
      );
    void readErrors();
    const timer = setInterval(readErrors, errorPollMs);
    return () => clearInterval(timer);
  }, [tab]);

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
    // A refused change (400) stored nothing: the draft stays for the operator to mend. After
    // any other answer the page shows what the logger now holds.
    let refused = false;
    try {
      await api.saveSettings(patch);
      setMessage({ error: false, text: 'Saved. The channels follow the new settings.' });
    } catch (e) {
      refused = e instanceof ApiError && e.status === 400;
      setMessage({ error: true, text: failureText(e) });
    } finally {
      setBusy(false);
      if (!refused) await load();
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
      {tab === 'channels' && (
        <ChannelsEditor draft={draft} edit={edit} inputs={inputs} defaults={defaults} base={base} problem={fieldProblemOf(message)} channelErrors={channelErrors} />
      )}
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
