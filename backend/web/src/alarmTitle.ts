// The page title carries the count of raised alarms on every screen ("(1) Vexmora Logger"),
// so that a tab in the background or a wall display's title bar shows them too. The count is
// read from the state each time the event stream (re)opens (an alarm may have been raised
// or cleared in the gap) and then follows the alarm events.
import { api } from './api';
import type { LiveEvents } from './events';

const baseTitle = 'Vexmora Logger';

export function watchAlarmTitle(events: LiveEvents): () => void {
  const raised = new Set<string>();
  let alive = true;
  const show = () => {
    document.title = raised.size > 0 ? `(${raised.size}) ${baseTitle}` : baseTitle;
  };
  const read = () =>
    api.recordingState().then(
      (state) => {
        if (!alive) return;
        raised.clear();
        for (const [id, channel] of Object.entries(state)) if (channel.alarm) raised.add(id);
        show();
      },
      () => undefined,
    );
  const unsubscribe = events.subscribe((e) => {
    if (e.type !== 'alarm') return;
    if (e.active) raised.add(e.channelId);
    else raised.delete(e.channelId);
    show();
  });
  const unwatch = events.watchConnection((c) => c === 'open' && read());
  return () => {
    alive = false;
    unsubscribe();
    unwatch();
    document.title = baseTitle;
  };
}
