// The Alarms tab: the silence alarm, its mail and its webhooks with a test delivery. Stored
// secrets show as the mask the program serves.
import { useState } from 'preact/hooks';
import { api, failureText, type SettingsDoc, type WebhookResult } from '../api';
import { Check, type Edit, Field, NumberInput, TextInput } from './FormFields';
import { bool, obj, originOf, str } from './settingsJson';

export function AlarmsEditor({ draft, base, edit, mask, unsaved }: { draft: SettingsDoc; base: SettingsDoc; edit: Edit; mask: string; unsaved: boolean }) {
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
