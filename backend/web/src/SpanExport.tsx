// Export of a stretch of one channel's archive as one file, across segments, gaps and midnight.
// The times are the logger's own wall-clock time: the fields' text goes to the server as it
// stands and is never turned into an instant in the browser's zone. The plan is shown first
// (what the file will hold, its gaps, trims and size); Download asks for it again, so a range
// that can no longer be exported is explained instead of handed to the browser as a broken file.
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError, failureText, spanDownloadUrl, type SpanPlan, type SpanQuery } from './api';
import { bytesText, clockText } from './format';

// What the operator can do about each refusal; the server's own text says what happened.
const advice: Record<string, string> = {
  badRequest: 'Pick a channel and enter both times.',
  badTime: 'Enter both times as day and time of the logger, seconds included.',
  unavailable: 'The archive is not ready yet; try again in a moment.',
  internal: "The logger's log says why.",
  emptyRange: 'Pick an end after the start.',
  tooLong: 'Export at most 7 days at a time.',
  nothingRecorded: 'Pick another range or check the day list for recordings.',
  unsupportedFormat: 'Download these segments one by one from the list below.',
  formatChange: 'Export the parts before and after the change one at a time.',
};

// "2026-10-07T19:30:00.000" as "2026-10-07 19:30:00" (the milliseconds only when there are some).
function localText(t: string | undefined) {
  return (t ?? '').replace('T', ' ').replace(/\.000$/, '');
}

// The fields are plain text in the logger's own form, "2026-10-07 19:30:00" on a 24-hour clock
// (a browser's date-time field follows the browser's locale, AM/PM included). The logger
// reads a "T" or a space between day and time; zero seconds may be left out.
function withSeconds(value: string) {
  const v = value.trim();
  return /[T ]\d\d:\d\d$/.test(v) ? `${v}:00` : v;
}
const timePattern = '\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,9})?)?';

// The first hour of the day's first segment, or the day's first hour.
function defaultRange(date: string, firstTime?: string) {
  const hour = Number(/^(\d\d)-/.exec(firstTime ?? '')?.[1] ?? 0);
  const two = (n: number) => String(n).padStart(2, '0');
  const from = `${date} ${two(hour)}:00:00`;
  const to = hour < 23 ? `${date} ${two(hour + 1)}:00:00` : `${date} 23:59:59`;
  return { from, to };
}

interface Refusal {
  code: string;
  text: string;
}

export function SpanExport({ channel, date, firstTime }: { channel: string; date: string; firstTime?: string }) {
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [media, setMedia] = useState<'audio' | 'video'>('audio');
  const [plan, setPlan] = useState<SpanPlan | null>(null);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!date) return;
    const range = defaultRange(date, firstTime);
    setFrom(range.from);
    setTo(range.to);
  }, [date, firstTime]);

  // Any change to what was asked makes the plan shown a plan of something else.
  useEffect(() => {
    setPlan(null);
    setRefusal(null);
  }, [channel, from, to, media]);

  const query = (): SpanQuery => ({ channel, from: withSeconds(from), to: withSeconds(to), media });

  // The plan, or why there is none; null when the logger could not be asked.
  const askPlan = async (): Promise<SpanPlan | null> => {
    setRefusal(null);
    try {
      const answer = await api.spanPlan(query());
      if (!answer.ok) setRefusal({ code: answer.errorCode ?? '', text: answer.error ?? '' });
      return answer;
    } catch (e) {
      setRefusal({ code: e instanceof ApiError ? e.code : '', text: failureText(e) });
      return null;
    }
  };

  const preview = async () => {
    setBusy(true);
    setPlan(await askPlan());
    setBusy(false);
  };

  const download = async () => {
    setBusy(true);
    const fresh = await askPlan();
    setPlan(fresh);
    setBusy(false);
    if (!fresh?.ok) return;
    const link = document.createElement('a');
    link.href = spanDownloadUrl(query());
    link.download = fresh.filename ?? '';
    document.body.appendChild(link);
    link.click();
    link.remove();
  };

  return (
    <section class="card span-export" aria-labelledby="span-title" data-testid="span-export">
      <h2 id="span-title">Export a time range</h2>
      <div class="pickers">
        <label>
          From (server time)
          <TimeField value={from} onInput={setFrom} testId="span-from" />
        </label>
        <label>
          To (server time)
          <TimeField value={to} onInput={setTo} testId="span-to" />
        </label>
        <label>
          Media
          <select value={media} onChange={(e) => setMedia(e.currentTarget.value as 'audio' | 'video')} data-testid="span-media">
            <option value="audio">Audio</option>
            <option value="video">Video</option>
          </select>
        </label>
        <div class="actions">
          <button class="secondary" onClick={preview} disabled={busy || !channel} data-testid="span-preview">
            Show plan
          </button>
          <button onClick={download} disabled={busy || !channel} data-testid="span-download">
            Download
          </button>
        </div>
      </div>
      {refusal && (
        <p class="error" role="alert" data-testid="span-error" data-code={refusal.code}>
          {refusal.text} {advice[refusal.code] ?? ''}
        </p>
      )}
      {plan?.notes && plan.notes.length > 0 && (
        <ul class="span-notes" data-testid="span-notes">
          {plan.notes.map((n, i) => (
            <li key={i} data-code={n.code}>
              {n.text}
            </li>
          ))}
        </ul>
      )}
      {plan?.ok && <PlanSummary plan={plan} />}
    </section>
  );
}

function TimeField({ value, onInput, testId }: { value: string; onInput: (v: string) => void; testId: string }) {
  return (
    <input
      type="text"
      inputMode="numeric"
      spellcheck={false}
      autocomplete="off"
      pattern={timePattern}
      placeholder="YYYY-MM-DD HH:MM:SS"
      title="Day and time on the logger's 24-hour clock, for example 2026-10-07 19:30:00"
      value={value}
      onInput={(e) => onInput(e.currentTarget.value)}
      data-testid={testId}
    />
  );
}

function PlanSummary({ plan }: { plan: SpanPlan }) {
  const size = `${plan.sizeExact ? '' : 'about '}${bytesText(plan.sizeBytes ?? 0)}${plan.rf64 ? ' (RF64)' : ''}`;
  return (
    <div class="span-plan" data-testid="span-plan">
      <p>
        <strong data-testid="span-filename">{plan.filename}</strong>
      </p>
      <p class="small">
        {localText(plan.from)} to {localText(plan.to)}, {clockText(plan.durationSecs ?? 0)}, {size}
        <br />
        {(plan.format ?? '').toUpperCase()}, {plan.signature}
      </p>
      <table class="segments small">
        <caption class="sr-only">What the file is made of</caption>
        <thead>
          <tr>
            <th scope="col">Segment (server time)</th>
            <th scope="col">Used part</th>
          </tr>
        </thead>
        <tbody>
          {plan.segments?.map((s, i) => (
            <tr key={i} data-span-segment={`${s.date} ${s.time}`}>
              <td>
                {s.date} {s.time.replace(/-/g, ':')} ({s.format.toUpperCase()})
              </td>
              <td>
                {clockText(s.fromSecs)} to {clockText(s.toSecs)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
