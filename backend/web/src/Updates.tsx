// The software card of the system settings: the version running, the maker's newer version
// when there is one, and its installation. Installing restarts the logger, so it asks first.
import { useEffect, useState } from 'preact/hooks';
import { api, failureText, type BuildInfo, type UpdateCheck } from './api';

type Answer = { error: boolean; text: string };

// The logger's answer for a build that names no update server: a fact of the build, not a fault.
const noUpdateServer = 'no update server is set for this build';

export function UpdateCard() {
  const [build, setBuild] = useState<BuildInfo | null>(null);
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [checkError, setCheckError] = useState('');
  const [busy, setBusy] = useState<'checking' | 'installing' | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [answer, setAnswer] = useState<Answer | null>(null);

  useEffect(() => {
    api.status().then(setBuild, () => undefined);
  }, []);

  const runCheck = async () => {
    setBusy('checking');
    setCheck(null);
    setCheckError('');
    setConfirm(false);
    setAnswer(null);
    try {
      setCheck(await api.updateCheck());
    } catch (e) {
      setCheckError(failureText(e));
    } finally {
      setBusy(null);
    }
  };

  const install = async (offer: UpdateCheck) => {
    setBusy('installing');
    setConfirm(false);
    setAnswer(null);
    try {
      await api.updateRun(offer.url, offer.sha256);
      setAnswer({
        error: false,
        text: `Version ${offer.latest} was downloaded, verified and handed to the package manager. The logger restarts once it is installed.`,
      });
    } catch (e) {
      setAnswer({ error: true, text: failureText(e) });
    } finally {
      setBusy(null);
    }
  };

  return (
    <article class="card" aria-labelledby="software-title">
      <h2 id="software-title">Software</h2>
      <p data-testid="current-version">
        {build ? `Version ${build.version} (build ${build.build}, ${build.buildTime})` : 'Version\u2026'}
      </p>
      <p>
        <button class="secondary" onClick={() => void runCheck()} disabled={busy !== null}>
          {busy === 'checking' ? 'Checking\u2026' : 'Check for updates'}
        </button>
      </p>
      <div role="status" data-testid="update-result">
        {checkError && <p class="error">{checkError}</p>}
        {check && check.error === noUpdateServer && (
          <p class="muted" data-testid="no-update-server">
            Updates are not checked: no update server is set for this build. Install newer versions with the system's
            package manager.
          </p>
        )}
        {check && check.error && check.error !== noUpdateServer && <p class="error">The update check failed: {check.error}</p>}
        {check && !check.error && !check.available && (
          <p class="ok">
            This is the latest version{check.latest && check.latest !== check.current ? ` (the update server offers ${check.latest})` : ''}.
          </p>
        )}
        {check && !check.error && check.available && (
          <>
            <p>Version {check.latest} is available.</p>
            <p class="muted small response">
              {check.url}
              <br />
              SHA-256 {check.sha256 || '(none given)'}
            </p>
            {confirm ? (
              <p>
                <span class="muted small">Installing restarts the logger: recordings pause for the seconds of the restart. </span>
                <button class="danger" onClick={() => void install(check)} disabled={busy !== null}>
                  Install and restart now
                </button>{' '}
                <button class="secondary" onClick={() => setConfirm(false)}>
                  Not now
                </button>
              </p>
            ) : (
              <p>
                <button onClick={() => setConfirm(true)} disabled={busy !== null}>
                  {busy === 'installing' ? 'Installing\u2026' : 'Install'}
                </button>
              </p>
            )}
          </>
        )}
      </div>
      {answer && (
        <p class={answer.error ? 'error response' : 'ok'} role="alert" data-testid="update-answer">
          {answer.text}
        </p>
      )}
    </article>
  );
}
