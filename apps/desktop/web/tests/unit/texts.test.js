import { describe, expect, it } from 'vitest';
import { TEXT_TABLE, DOWNLOAD_PAGE } from '../../src/lib/i18n/texts.js';
import { CAPTURED_FIELDS } from '../../src/lib/harness.js';

function leaves(node, prefix = '') {
  return Object.entries(node).flatMap(([k, v]) =>
    v !== null && typeof v === 'object' && !Array.isArray(v) ? leaves(v, `${prefix}${k}.`) : [[`${prefix}${k}`, v]]
  );
}

const PLACEHOLDER_KEYS = {
  'footer.hotkeyActive': '{combo}',
  'footer.hotkeyPause': '{combo}',
  'update.available': '{version}',
  'history.traceRecording': '{seconds}'
};

describe('text table', () => {
  const en = leaves(TEXT_TABLE.en);
  const sv = leaves(TEXT_TABLE.sv);

  it('has the same keys in the same order in both languages: 152 texts and one list', () => {
    expect(sv.map(([k]) => k)).toEqual(en.map(([k]) => k));
    expect(Object.keys(TEXT_TABLE.en)).toEqual(['app', 'verdict', 'readout', 'onoff', 'controls', 'footer', 'update', 'consent', 'history', 'feedback', 'toasts', 'captured']);
    expect(en.filter(([, v]) => typeof v === 'string')).toHaveLength(152);
    expect(en.filter(([, v]) => Array.isArray(v)).map(([k]) => k)).toEqual(['consent.body']);
  });

  it.each([['en'], ['sv']])('%s: no empty text, placeholders only in their four keys, once each', (code) => {
    for (const [key, value] of leaves(TEXT_TABLE[code])) {
      const texts = Array.isArray(value) ? value : [value];
      expect(texts.length, key).toBeGreaterThan(0);
      for (const text of texts) {
        expect(typeof text, key).toBe('string');
        expect(text.trim(), key).not.toBe('');
        const found = text.match(/\{[a-z]+\}/g) ?? [];
        expect(found, key).toEqual(PLACEHOLDER_KEYS[key] ? [PLACEHOLDER_KEYS[key]] : []);
      }
    }
  });

  it('names every captured field and the download page without a scheme', () => {
    for (const code of ['en', 'sv']) {
      expect(Object.keys(TEXT_TABLE[code].captured)).toEqual(CAPTURED_FIELDS);
      expect(TEXT_TABLE[code].toasts.update_open_failed.message).toContain(DOWNLOAD_PAGE);
    }
    expect(DOWNLOAD_PAGE).toMatch(/^[A-Za-z0-9.-]+(:[0-9]+)?\/download$/);
  });
});
