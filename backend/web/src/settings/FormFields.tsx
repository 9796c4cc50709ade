// The labelled controls every settings editor is built from.
import type { ComponentChildren } from 'preact';
import type { Json } from '../api';

export type Edit = (path: string[], value: Json) => void;

// A labelled control; `id` ties the label to it.
export function Field({ id, label, hint, children }: { id: string; label: string; hint?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="field">
      <label for={id}>{label}</label>
      {children}
      {hint && <p class="muted small hint">{hint}</p>}
    </div>
  );
}

export function TextInput({ id, value, onChange, type = 'text', placeholder, autocomplete }: { id: string; value: string; onChange: (v: string) => void; type?: string; placeholder?: string; autocomplete?: string }) {
  return <input id={id} type={type} value={value} placeholder={placeholder} autocomplete={autocomplete ?? 'off'} spellcheck={false} onInput={(e) => onChange(e.currentTarget.value)} />;
}

export function NumberInput({ id, value, onChange, min, max, step }: { id: string; value: Json | undefined; onChange: (v: Json) => void; min?: number; max?: number; step?: number }) {
  return (
    <input
      id={id}
      type="number"
      inputMode="decimal"
      value={value === undefined || value === null ? '' : String(value)}
      min={min}
      max={max}
      step={step ?? 1}
      onInput={(e) => {
        const text = e.currentTarget.value;
        onChange(text === '' ? null : Number(text));
      }}
    />
  );
}

export function Check({ id, label, checked, onChange }: { id: string; label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <div class="check">
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <label for={id}>{label}</label>
    </div>
  );
}

export function Select({ id, value, options, onChange }: { id: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  const known = options.some(([v]) => v === value);
  return (
    <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
      {!known && <option value={value}>{value} (as stored)</option>}
      {options.map(([v, label]) => (
        <option key={v} value={v}>
          {label}
        </option>
      ))}
    </select>
  );
}
