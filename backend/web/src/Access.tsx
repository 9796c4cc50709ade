// Remote access and the machine: set, change or clear the one password that clients on other
// machines log in with (any change ends every session), and the audio devices the logger sees.
// From another machine a change needs the current password, and clearing it is for the
// logger's own machine only (it would lock every remote client out).
import { useEffect, useState } from 'preact/hooks';
import { api, failureText, type Device, type Me } from './api';

export function Access({ me, onAuthChanged }: { me: Me; onAuthChanged: () => void }) {
  return (
    <section aria-labelledby="access-title">
      <h1 id="access-title">Access and devices</h1>
      <div class="cards">
        <PasswordCard me={me} onAuthChanged={onAuthChanged} />
        <DevicesCard />
      </div>
    </section>
  );
}

const minPasswordLength = 8;

function PasswordCard({ me, onAuthChanged }: { me: Me; onAuthChanged: () => void }) {
  const needsCurrent = me.loginRequired && !me.local;
  const [current, setCurrent] = useState('');
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [confirmClear, setConfirmClear] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);

  const apply = async (value: string) => {
    setBusy(true);
    setMessage(null);
    try {
      const result = await api.setPassword(value, needsCurrent ? current : undefined);
      setCurrent('');
      setPassword('');
      setRepeat('');
      setConfirmClear(false);
      setMessage({
        error: false,
        text: result.loginRequired ? 'Password set. Clients on other machines can now log in with it.' : 'Password cleared. Clients on other machines are refused.',
      });
      onAuthChanged();
    } catch (e) {
      setMessage({ error: true, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };

  const submit = (e: Event) => {
    e.preventDefault();
    if (password !== repeat) {
      setMessage({ error: true, text: 'The two passwords differ.' });
      return;
    }
    if ([...password].length < minPasswordLength) {
      setMessage({ error: true, text: `The password must have at least ${minPasswordLength} characters.` });
      return;
    }
    void apply(password);
  };

  return (
    <article class="card" aria-labelledby="password-title">
      <h2 id="password-title">Remote access</h2>
      <p data-testid="remote-access">
        {me.loginRequired
          ? 'A password is set: clients on other machines log in with it. This machine itself never needs to log in.'
          : 'No password is set: only this machine can use the logger; clients on other machines are refused.'}
      </p>
      <form onSubmit={submit}>
        {needsCurrent && (
          <>
            <label for="current-password">Current password</label>
            <input id="current-password" type="password" autocomplete="current-password" value={current} onInput={(e) => setCurrent(e.currentTarget.value)} required />
          </>
        )}
        <label for="new-password">{me.loginRequired ? 'New password' : 'Password'}</label>
        <input id="new-password" type="password" autocomplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} required />
        <label for="repeat-password">Repeat it</label>
        <input id="repeat-password" type="password" autocomplete="new-password" value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} required />
        <p class="muted small">At least {minPasswordLength} characters. Setting or changing the password ends every open session, yours included.</p>
        <button type="submit" disabled={busy}>
          {me.loginRequired ? 'Change password' : 'Set password'}
        </button>
      </form>
      {me.loginRequired && !me.local && <p class="muted small">The password can be cleared only on the logger's own machine.</p>}
      {me.loginRequired && me.local && (
        <p>
          {confirmClear ? (
            <>
              <button class="danger" disabled={busy} onClick={() => apply('')}>
                Yes, clear it and refuse remote clients
              </button>{' '}
              <button class="secondary" onClick={() => setConfirmClear(false)}>
                Keep it
              </button>
            </>
          ) : (
            <button class="secondary" onClick={() => setConfirmClear(true)}>
              Clear the password
            </button>
          )}
        </p>
      )}
      {message && (
        <p class={message.error ? 'error' : 'ok'} role="status">
          {message.text}
        </p>
      )}
    </article>
  );
}

function DevicesCard() {
  const [inputs, setInputs] = useState<Device[] | null>(null);
  const [outputs, setOutputs] = useState<Device[] | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    Promise.all([api.devices('input'), api.devices('output')]).then(
      ([i, o]) => {
        setInputs(i);
        setOutputs(o);
      },
      (e) => setError(failureText(e)),
    );
  }, []);

  const list = (devices: Device[] | null, kind: 'input' | 'output') =>
    devices === null ? (
      <p class="muted small">Asking the sound system&hellip;</p>
    ) : devices.length === 0 ? (
      <p class="muted small">None found.</p>
    ) : (
      <ul>
        {devices.map((d) => (
          <li key={`${kind}-${d.id}`}>
            {d.name} <span class="muted small">({kind === 'input' ? d.inputChannels : d.outputChannels} ch, {d.preferredSampleRate} Hz)</span>
          </li>
        ))}
      </ul>
    );

  return (
    <article class="card" aria-labelledby="devices-title">
      <h2 id="devices-title">Audio devices</h2>
      {error && <p class="error">{error}</p>}
      <h3>Inputs</h3>
      {list(inputs, 'input')}
      <h3>Outputs</h3>
      {list(outputs, 'output')}
    </article>
  );
}
