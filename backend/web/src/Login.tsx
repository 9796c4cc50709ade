// The login page for clients on other machines, and the state before any password exists:
// then remote access is refused altogether and the password can only be set on the machine.
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError, failureText, type Me } from './api';
import { manualHref } from './format';

// `reason`: why the page asks again for a session it had (the logger restarted, the session ended).
export function Login({ me, reason, onLoggedIn }: { me: Me; reason: string; onLoggedIn: () => void }) {
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // While the logger refuses logins: when it takes them again (performance.now()) and how
  // many seconds that is away, counted down once a second.
  const [throttled, setThrottled] = useState(false);
  const [lockedUntil, setLockedUntil] = useState(0);
  const [waitSeconds, setWaitSeconds] = useState(0);

  useEffect(() => {
    if (!lockedUntil) return;
    const tick = () => {
      const left = Math.ceil((lockedUntil - performance.now()) / 1000);
      setWaitSeconds(Math.max(0, left));
      if (left <= 0) setLockedUntil(0);
    };
    tick();
    const timer = setInterval(tick, 250);
    return () => clearInterval(timer);
  }, [lockedUntil]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    setThrottled(false);
    setLockedUntil(0);
    try {
      await api.login(password);
      onLoggedIn();
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) setError('Wrong password.');
      else if (err instanceof ApiError && err.status === 429) {
        setError('Too many login attempts.');
        setThrottled(true);
        setLockedUntil(performance.now() + Math.max(1, err.retryAfterSeconds) * 1000);
      } else setError(failureText(err));
    } finally {
      setBusy(false);
    }
  };
  const waitText = !throttled ? '' : lockedUntil ? ` Try again in ${waitSeconds} ${waitSeconds === 1 ? 'second' : 'seconds'}.` : ' Try again now.';

  return (
    <main class="centre login" id="main">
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
          {reason && (
            <p class="notice" role="status" data-testid="login-reason">
              {reason}
            </p>
          )}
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
            <p class="error" role="alert" data-testid="login-error">
              {error}
              {waitText}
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
