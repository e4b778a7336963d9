import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createLocaleState, detectLocale, fillPlaceholder, lookup, capturedFieldText, disarmReasonText, STORAGE_KEY } from '../../src/lib/i18n/locale.js';
import { TEXT_TABLE } from '../../src/lib/i18n/texts.js';

function memoryStorage(initial) {
  const data = new Map(initial === undefined ? [] : [[STORAGE_KEY, initial]]);
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: vi.fn((k, v) => data.set(k, String(v))),
    data
  };
}

describe('start-up language', () => {
  it.each([
    // stored, navigator language, expected
    [undefined, 'sv-SE', 'sv'],
    [undefined, 'SV', 'sv'],
    [undefined, 'sv-FI', 'sv'],
    [undefined, 'en-SE', 'en'],
    [undefined, 'se', 'en'],
    [undefined, undefined, 'en'],
    ['en', 'sv-SE', 'en'],
    ['sv', 'en-GB', 'sv'],
    ['de', 'sv-SE', 'sv'],
    ['', 'en-US', 'en'],
    ['SV', 'en-US', 'en']
  ])('stored %j with browser %j gives %s', (stored, language, expected) => {
    expect(detectLocale(memoryStorage(stored), language === undefined ? {} : { language })).toBe(expected);
  });

  it('works without storage and when storage throws', () => {
    expect(detectLocale(null, { language: 'sv' })).toBe('sv');
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    expect(detectLocale(throwing, { language: 'sv-SE' })).toBe('sv');
    expect(() => createLocaleState(throwing, { language: 'sv-SE' })).not.toThrow();
  });

  it('stores the detected language at once and replaces a foreign value', () => {
    const storage = memoryStorage('de');
    createLocaleState(storage, { language: 'sv-SE' });
    expect(storage.data.get(STORAGE_KEY)).toBe('sv');
    expect(storage.setItem).toHaveBeenCalledTimes(1);
  });

  it('setting the current language writes nothing; a change writes once and switches the texts', () => {
    const storage = memoryStorage('en');
    const state = createLocaleState(storage, { language: 'en' });
    storage.setItem.mockClear();
    state.setLocale('en');
    expect(storage.setItem).not.toHaveBeenCalled();
    state.setLocale('sv');
    expect(storage.setItem).toHaveBeenCalledTimes(1);
    expect(storage.setItem).toHaveBeenCalledWith(STORAGE_KEY, 'sv');
    expect(get(state.t).app.tagline).toBe('En stadigare markör.');
    expect(get(state.localeTag)).toBe('sv-SE');
    state.setLocale('de');
    expect(get(state.locale)).toBe('sv');
  });
});

describe('placeholders', () => {
  it.each([
    ['{combo} quits', 'Ctrl+Alt+M', 'Ctrl+Alt+M quits'],
    ['{combo} quits', '$&', '$& quits'],
    ['{combo} quits', '$1$2', '$1$2 quits'],
    ['{combo} quits', "$$ and $` and $'", "$$ and $` and $' quits"],
    ['CalmHand v{version} is ready', '<b>9</b>', 'CalmHand v<b>9</b> is ready'],
    ['no placeholder', 'x', 'no placeholder'],
    ['{combo} {combo}', 'A', 'A {combo}']
  ])('%j with %j', (text, value, expected) => {
    expect(fillPlaceholder(text, text.includes('version') ? 'version' : 'combo', value)).toBe(expected);
  });
});

describe('lookups', () => {
  it('gives an empty text for a missing key and the own fallbacks', () => {
    expect(lookup(TEXT_TABLE.en, 'verdict.helping.label')).toBe('Helping');
    expect(lookup(TEXT_TABLE.en, 'verdict.unknown.label')).toBe('');
    expect(lookup(TEXT_TABLE.en, 'verdict.helping')).toBe('');
    expect(lookup(TEXT_TABLE.en, 'toString')).toBe('');
    expect(capturedFieldText(TEXT_TABLE.sv, 'crash_flag')).toBe('Om appen kraschade');
    expect(capturedFieldText(TEXT_TABLE.sv, 'new_field')).toBe('new_field');
    expect(capturedFieldText(TEXT_TABLE.sv, 'constructor')).toBe('constructor');
    expect(disarmReasonText(TEXT_TABLE.en, 'hook-silent')).toBe('Windows stopped delivering mouse events to CalmHand');
    expect(disarmReasonText(TEXT_TABLE.en, 'other')).toBeNull();
    expect(disarmReasonText(TEXT_TABLE.en, null)).toBeNull();
  });
});
