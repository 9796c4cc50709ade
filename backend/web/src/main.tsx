// Entry of the web UI: asks who we are, then shows the login or the screens. The screens
// are chosen by the address's hash (#/, #/archive, #/settings..., #/access); the embed modes
// "?mode=recording" (the wall display: a clock, the live state in large type and compact
// cards, with controls only when "&controls=1" asks for them) and "?mode=archive" show one
// screen alone, without the frame.
import { render, type ComponentChild } from 'preact';
import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { api, failureText, type ArchiveVolume, type BuildInfo, type Me } from './api';
import { LiveEvents } from './events';
import { installErrorReporting } from './feedback';
import { bytesText, manualHref } from './format';
import { Access } from './Access';
import { watchAlarmTitle } from './alarmTitle';
import { Archive } from './Archive';
import { lookOf, useChannelLooks } from './channelLooks';
import { Dashboard, prefetchRecordingState } from './Dashboard';
import { Login } from './Login';
import { useReachability } from './reachability';
import { noteServerTime, ServerClock, serverTimeText } from './ServerClock';
import { Settings } from './Settings';
import './style.css';

const statusPollMs = 15000;

type View = 'dashboard' | 'archive' | 'settings' | 'access';
type EmbedMode = 'recording' | 'archive' | null;

function viewFromHash(): View {
  const h = location.hash.replace(/^#\/?/, '');
  if (h === 'settings' || h.startsWith('settings/')) return 'settings';
  return h === 'archive' || h === 'access' ? h : 'dashboard';
}

function embedMode(): EmbedMode {
  const mode = new URLSearchParams(location.search).get('mode');
  return mode === 'recording' || mode === 'archive' ? mode : null;
}

function App({ firstMe, firstError }: { firstMe: Me | null; firstError: string }) {
  const [me, setMe] = useState<Me | null>(firstMe);
  const [bootError, setBootError] = useState(firstError);
  // Why the login asks again, when it does after a session of this page.
  const [loginReason, setLoginReason] = useState('');

  const refreshMe = useCallback(() => {
    api
      .me()
      .then((m) => {
        setMe(m);
        setBootError('');
      })
      .catch((e) => setBootError(failureText(e)));
  }, []);

  // The logger refused this page's session. A restart ends every session, which the page
  // says, so that nobody wonders why the login is back.
  const sessionRefused = useCallback((afterLostConnection: boolean) => {
    api.me().then(
      (m) => {
        if (!m.authed) setLoginReason(afterLostConnection ? 'Your session ended while the logger was away; sign in again.' : 'Your session has ended; sign in again.');
        setMe(m);
        setBootError('');
      },
      (e) => setBootError(failureText(e)),
    );
  }, []);

  const loggedOut = useCallback(() => {
    setLoginReason('');
    refreshMe();
  }, [refreshMe]);

  if (!me) {
    return bootError ? (
      <main class="centre" id="main">
        <p class="error" role="alert">
          {bootError}
        </p>
        <button onClick={refreshMe}>Try again</button>
      </main>
    ) : (
      <p class="boot">Loading&hellip;</p>
    );
  }
  if (!me.authed)
    return (
      <Login
        me={me}
        reason={loginReason}
        onLoggedIn={async () => {
          setLoginReason('');
          // The status is read only with a session: its zone comes before the first screen.
          await api.status().then(noteServerTime, () => undefined);
          refreshMe();
        }}
      />
    );
  return <Shell me={me} onRefused={sessionRefused} onLoggedOut={loggedOut} onAuthChanged={refreshMe} />;
}

function Shell({
  me,
  onRefused,
  onLoggedOut,
  onAuthChanged,
}: {
  me: Me;
  onRefused: (afterLostConnection: boolean) => void;
  onLoggedOut: () => void;
  onAuthChanged: () => void;
}) {
  const [view, setView] = useState<View>(viewFromHash);
  const [build, setBuild] = useState<BuildInfo | null>(null);
  const mode = embedMode();
  const events = useMemo(() => new LiveEvents(onRefused), [onRefused]);
  const { connection, offline, lastSeen } = useReachability(events);

  useEffect(() => {
    const unwatchTitle = watchAlarmTitle(events);
    events.start();
    return () => {
      unwatchTitle();
      events.stop();
    };
  }, [events]);

  useEffect(() => {
    const onHash = () => setView(viewFromHash());
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  // Read again now and then and whenever the event stream (re)opens: a mail can fail at any
  // time, and a restart can find the recording state damaged.
  useEffect(() => {
    let alive = true;
    const read = () =>
      api.status().then((s) => {
        if (!alive) return;
        noteServerTime(s);
        setBuild(s);
      }, () => undefined);
    read();
    const timer = window.setInterval(read, statusPollMs);
    const unwatch = events.watchConnection((c) => c === 'open' && read());
    // A channel's new problem may be a volume that filled up: its banner should not wait.
    const unsubscribe = events.subscribe((e) => e.type === 'channelError' && read());
    return () => {
      alive = false;
      window.clearInterval(timer);
      unwatch();
      unsubscribe();
    };
  }, [events]);

  const logout = () => api.logout().finally(onLoggedOut);
  const connectionText =
    connection === 'open'
      ? 'Live'
      : offline
        ? `Offline${lastSeen === null ? '' : `, last seen ${serverTimeText(lastSeen)}`}`
        : 'Connecting\u2026';

  if (mode === 'recording')
    return (
      <main id="main" class="wall-display">
        <div class="wall-head">
          <ServerClock offline={offline} />
          <span class={`wall-state conn-${offline ? 'down' : connection}`} title="Live event stream" data-testid="connection" aria-live="polite">
            {connectionText}
          </span>
        </div>
        <StatusProblems status={build} />
        <Dashboard events={events} offline={offline} embedded wall controls={new URLSearchParams(location.search).get('controls') === '1'} />
      </main>
    );
  if (mode === 'archive') return <Archive events={events} embedded />;

  const link = (v: View, label: string) => (
    <a href={v === 'dashboard' ? '#/' : `#/${v}`} aria-current={view === v ? 'page' : undefined}>
      {label}
    </a>
  );

  return (
    <div class="shell">
      <a class="skip-link" href="#main" onClick={(e) => {
        e.preventDefault();
        document.getElementById('main')?.focus();
      }}>
        Skip to the screen
      </a>
      <header class="top">
        <a class="brand" href="#/">
          <img src="/vexmora.svg" alt="" width="28" height="28" />
          <span>Vexmora Logger</span>
        </a>
        <nav aria-label="Screens">
          {link('dashboard', 'Dashboard')}
          {link('archive', 'Archive')}
          {link('settings', 'Settings')}
          {link('access', 'Access')}
          <a href={manualHref} target="_blank" rel="noopener">
            Manual
          </a>
        </nav>
        <ServerClock offline={offline} />
        <span class={`conn conn-${offline ? 'down' : connection}`} title="Live event stream" data-testid="connection" aria-live="polite">
          {connectionText}
        </span>
        {!me.local && (
          <button class="secondary" onClick={logout}>
            Log out
          </button>
        )}
      </header>
      <main id="main" tabIndex={-1}>
        <StatusProblems status={build} />
        {view === 'dashboard' && <Dashboard events={events} offline={offline} />}
        {view === 'archive' && <Archive events={events} />}
        {view === 'settings' && <Settings />}
        {view === 'access' && <Access me={me} onAuthChanged={onAuthChanged} />}
      </main>
      <footer class="bottom">
        <img src="/kelvanto.svg" alt="Kelvanto" width="20" height="20" />
        <span>{build ? `Version ${build.version} (${build.build})` : ''}</span>
      </footer>
    </div>
  );
}

// Where an archive volume stands, in words: which folder (relative to the archive folder),
// why it takes no recordings, its free space and the channels that record nothing.
function volumeText(volume: ArchiveVolume, main: boolean, name: (id: string) => string) {
  const names = (ids: string[]) => ids.map(name).join(', ');
  const where = volume.folder ? `The archive folder "${volume.folder}"` : main ? 'The archive folder' : `The archive folder of ${names(volume.channels)}`;
  const space = volume.freeBytes === null || volume.totalBytes === null ? '' : ` (${bytesText(volume.freeBytes)} free of ${bytesText(volume.totalBytes)})`;
  const failing = volume.failing.length ? ` Not recording: ${names(volume.failing)}.` : '';
  return `${where} cannot take recordings: ${volume.problem}${space}.${failing}`;
}

// What the logger survived and the operator must know of, on every screen, as long as the
// status names it.
function StatusProblems({ status }: { status: BuildInfo | null }) {
  const looks = useChannelLooks();
  const volumes = status?.archiveVolumes ?? [];
  return (
    <div role="alert" data-testid="status-problems">
      {volumes.map(
        (v, i) =>
          v.problem && (
            <p class="alarm-banner" data-testid="volume-problem" key={`${i}-${v.folder}`}>
              {volumeText(v, i === 0, (id) => lookOf(looks, id).name)}
            </p>
          ),
      )}
      {status?.stateError && (
        <p class="alarm-banner" data-testid="state-error">
          {status.stateError}
        </p>
      )}
      {status?.emailError && (
        <p class="alarm-banner" data-testid="email-error">
          {status.emailError}
        </p>
      )}
      {status?.settingsErrors?.map((problem) => (
        <p class="alarm-banner" data-testid="settings-error">
          {problem} (correct it under Configuration and save)
        </p>
      ))}
    </div>
  );
}

// The page's own "Loading" text goes before the app takes the element over.
function show(app: ComponentChild) {
  const root = document.getElementById('app')!;
  root.textContent = '';
  render(app, root);
}

installErrorReporting();
// Who we are decides the first screen; asked before anything renders, and the dashboard's
// first read starts the moment we know that we may, so the first load waits for no frame.
// The logger's clock is read beside it: every time on every screen is in the logger's zone,
// the embed modes' too, which have no clock of their own.
api.me().then(
  async (me) => {
    if (me.authed) {
      if (embedMode() !== 'archive' && viewFromHash() === 'dashboard') prefetchRecordingState();
      await api.status().then(noteServerTime, () => undefined);
    }
    show(<App firstMe={me} firstError="" />);
  },
  (e) => show(<App firstMe={null} firstError={failureText(e)} />),
);
