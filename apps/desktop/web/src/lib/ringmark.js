const TONES = {
  inherit: 'currentColor',
  signal: 'var(--signal)',
  ink: 'var(--foreground-primary)',
  'state-on': 'var(--state-on)',
  'state-paused': 'var(--state-paused)',
  'state-degraded': 'var(--state-degraded)',
  'state-off': 'var(--state-off)',
  'state-fault': 'var(--state-fault)'
};

/** The mark's colour for a tone; an unknown tone inherits the text colour. */
export function toneColor(tone) {
  return Object.hasOwn(TONES, tone) ? TONES[tone] : 'currentColor';
}

/** Inline style of the mark: its colour is set here so no sheet rule can change it. */
export function ringMarkStyle(tone, glow, extra) {
  let style = `color: ${toneColor(tone)}; display: block;`;
  if (glow) style += ' filter: drop-shadow(var(--glow-sm));';
  if (extra) style += ` ${extra}`;
  return style;
}
