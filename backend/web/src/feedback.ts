// Uncaught errors of the page go to the program's log ("[UI] ..."), a few per page load, so
// that a fault seen by an operator leaves a trace where the maintainer looks.
import { api } from './api';

const maxReports = 5;
let reports = 0;

function report(text: string) {
  if (reports >= maxReports) return;
  reports++;
  api.feedback(`${text} (${location.pathname}${location.hash})`).catch(() => undefined);
}

export function installErrorReporting() {
  window.addEventListener('error', (e) => report(`error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => report(`unhandled rejection: ${String(e.reason)}`));
}
