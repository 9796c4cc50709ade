// The login page for clients on other machines, and the state before any password exists:
// then remote access is refused altogether and the password can only be set on the machine.
import { useState } from 'preact/hooks';
import { api, ApiError, failureText, type Me } from './api';
import { manualHref } from './format';

export function Login({ me, onLoggedIn }: { me: Me; onLoggedIn: () => void }) {
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.login(password);
      onLoggedIn();
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) setError('Wrong password.');
      else if (err instanceof ApiError && err.status === 429) setError('Too many login attempts. Wait a moment and try again.');
      else setError(failureText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="centre login">
      <img src="/vexmora.svg" alt="" width="56" height="56" />
      <h1>Vexmora Logger</h1>
      {me.needsPassword ? (
        <section class="card" data-testid="needs-password">
          <h2>Remote access is not enabled</h2>
          <p>
            No password has been set yet, so the logger refuses every client on another machine. Set a password on the
            machine itself: open <code>http://localhost:9157/#/access</code> in a browser there.
          </p>
        </section>
      ) : (
        <form class="card" onSubmit={submit}>
          <h2>Log in</h2>
          <label for="password">Password</label>
          <input
            id="password"
            type="password"
            autocomplete="current-password"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
            required
            autofocus
          />
          {error && (
            <p class="error" role="alert">
              {error}
            </p>
          )}
          <button type="submit" disabled={busy}>
            {busy ? 'Logging in\u2026' : 'Log in'}
          </button>
        </form>
      )}
      <p>
        <a href={manualHref} target="_blank" rel="noopener">
          User manual
        </a>
      </p>
    </main>
  );
}
