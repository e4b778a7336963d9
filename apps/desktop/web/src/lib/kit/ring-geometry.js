/** Geometry and labels of the absorption ring of diameter `size`. */
export function ringGeometry(size, absorbed, idle) {
  const w = Math.max(6, 0.05 * size);
  const r = (size - 2 * w) / 2 - w;
  const c = 2 * Math.PI * r;
  const clamped = Number.isFinite(absorbed) ? Math.min(100, Math.max(0, absorbed)) : 0;
  const v = idle ? 0 : clamped;
  return {
    w,
    r,
    c,
    v,
    dashOffset: c * (1 - v / 100),
    rawRadius: r + 1.7 * w,
    text: idle ? '—' : `${Math.floor(v + 0.5)}%`,
    fontSize: 0.17 * size,
    labelWidth: 0.68 * size,
    labelSpacing: size < 170 ? '0.04em' : 'var(--tracking-wide)',
    reticle: 0.16 * size
  };
}
