// Stroked line glyphs on a 24-unit grid, drawn for this page.
const circle = { tag: 'circle', cx: 12, cy: 12, r: 9.5 };
const p = (d) => ({ tag: 'path', d });

/** @type {Record<string, Array<Record<string, string|number>>>} */
export const ICONS = {
  x: [p('M18 6 6 18'), p('M6 6l12 12')],
  'message-square': [p('M4 5.5A1.5 1.5 0 0 1 5.5 4h13A1.5 1.5 0 0 1 20 5.5v9a1.5 1.5 0 0 1-1.5 1.5H8l-4 4z')],
  history: [p('M3.5 12a8.5 8.5 0 1 0 2.6-6.1'), p('M3.5 4.5v4h4'), p('M12 7.5V12l3 2')],
  power: [p('M12 3v8.5'), p('M6.6 6.4a8 8 0 1 0 10.8 0')],
  'circle-arrow-up': [circle, p('M12 16.5v-9'), p('M8 11.5l4-4 4 4')],
  activity: [p('M3 12h4l2.5-6.5 5 13L17 12h4')],
  check: [p('M5 12.5l4.5 4.5L19 7')],
  'triangle-alert': [p('M10.3 4.2a2 2 0 0 1 3.4 0l7.6 13.3a2 2 0 0 1-1.7 3H4.4a2 2 0 0 1-1.7-3z'), p('M12 9.5v4'), p('M12 17h.01')],
  'arrow-left': [p('M19 12H5'), p('M11 6l-6 6 6 6')],
  circle: [{ tag: 'circle', cx: 12, cy: 12, r: 8.5 }],
  square: [{ tag: 'rect', x: 5, y: 5, width: 14, height: 14, rx: 2 }],
  'trash-2': [p('M4 6.5h16'), p('M9 6.5V4.5h6v2'), p('M6.2 6.5l.9 13a1.5 1.5 0 0 0 1.5 1.5h6.8a1.5 1.5 0 0 0 1.5-1.5l.9-13'), p('M10 11v6'), p('M14 11v6')],
  send: [p('M20.5 3.5 3.5 10.2l7 3.3 3.3 7z'), p('M20.5 3.5l-10 10')],
  'trending-up': [p('M3 17l6-6 4 4 8-8'), p('M15 7h6v6')],
  'trending-down': [p('M3 7l6 6 4-4 8 8'), p('M15 17h6v-6')],
  minus: [p('M5 12h14')],
  'circle-check': [circle, p('M8 12.5l2.8 2.8L16 9.8')],
  'circle-alert': [circle, p('M12 7.5V13'), p('M12 16.5h.01')],
  pause: [{ tag: 'rect', x: 6, y: 5, width: 4, height: 14, rx: 1 }, { tag: 'rect', x: 14, y: 5, width: 4, height: 14, rx: 1 }],
  info: [circle, p('M12 11v5.5'), p('M12 7.5h.01')]
};

/** Stroke width in grid units: fixed in px when `absolute`, else scaling. */
export function iconStrokeWidth(strokeWidth, size, absolute) {
  return absolute ? (strokeWidth * 24) / size : strokeWidth;
}
