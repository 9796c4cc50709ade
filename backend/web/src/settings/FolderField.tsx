import { useEffect, useState } from 'preact/hooks';
import { api, failureText, type FolderListing } from '../api';
import { Field, TextInput } from './FormFields';

// A folder text field with a browser over the machine's local folders.
export function FolderField({ id, label, value, placeholder, onChange, hint }: { id: string; label: string; value: string; placeholder?: string; onChange: (v: string) => void; hint?: string }) {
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
