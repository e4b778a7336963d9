import { derived, writable } from 'svelte/store';
import { TEXT_TABLE } from './texts.js';

export const STORAGE_KEY = 'calmhand.locale';
export const supportedLocales = ['en', 'sv'];

function defaultStorage() {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null; // storage refused by the browser: nothing is kept
  }
}

/** The language to start with: a stored choice, else the browser's, else English. */
export function detectLocale(storage = defaultStorage(), nav = typeof navigator === 'undefined' ? undefined : navigator) {
  let stored = null;
  try {
    stored = storage ? storage.getItem(STORAGE_KEY) : null;
  } catch {
    stored = null;
  }
  if (stored === 'en' || stored === 'sv') return stored;
  const language = nav && typeof nav.language === 'string' ? nav.language : '';
  return language.toLowerCase().startsWith('sv') ? 'sv' : 'en';
}

/**
 * The language state of one page: `locale`, `t`, `localeTag` and `setLocale`.
 * The stored value follows every change; the store notifies only on a change,
 * so setting the current language writes nothing.
 */
export function createLocaleState(storage = defaultStorage(), nav = typeof navigator === 'undefined' ? undefined : navigator) {
  const locale = writable(detectLocale(storage, nav));
  locale.subscribe((value) => {
    if (!storage) return;
    try {
      storage.setItem(STORAGE_KEY, value);
    } catch {
      // a full or refused storage keeps the language for this page only
    }
  });
  const setLocale = (code) => {
    if (supportedLocales.includes(code)) locale.set(code);
  };
  const t = derived(locale, (code) => TEXT_TABLE[code]);
  const localeTag = derived(locale, (code) => (code === 'sv' ? 'sv-SE' : 'en-GB'));
  return { locale, t, localeTag, setLocale };
}

const pageState = createLocaleState();
// The document says which language it shows, so that a screen reader reads
// Swedish texts as Swedish: at start-up and after every change.
if (typeof document !== 'undefined') {
  pageState.locale.subscribe((code) => {
    document.documentElement.lang = code;
  });
}
export const locale = pageState.locale;
export const t = pageState.t;
export const localeTag = pageState.localeTag;
export const setLocale = pageState.setLocale;

/** A text by dotted key in one language's record; a missing text is empty. */
export function lookup(record, key) {
  let node = record;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return '';
    node = node[part];
  }
  return typeof node === 'string' ? node : '';
}

/** A captured field's name in the current language, or the field name itself. */
export function capturedFieldText(record, field) {
  return (Object.hasOwn(record.captured, field) && record.captured[field]) || field;
}

/** The reason line of a fallback, or null for a reason the table lacks. */
export function disarmReasonText(record, reason) {
  const reasons = record.readout.disarmedReasons;
  return typeof reason === 'string' && Object.hasOwn(reasons, reason) ? reasons[reason] : null;
}

/**
 * Puts a value in place of the first `{name}` of a text, as plain text.
 * Spliced by index, not with String.replace, whose replacement string would
 * expand `$&`, `$1` or `$$` found in a host's or a service's text.
 */
export function fillPlaceholder(text, name, value) {
  const token = `{${name}}`;
  const at = text.indexOf(token);
  if (at < 0) return text;
  return text.slice(0, at) + String(value) + text.slice(at + token.length);
}
