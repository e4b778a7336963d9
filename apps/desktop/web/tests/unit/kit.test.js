import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import Field from '../../src/lib/kit/Field.svelte';
import Switch from '../../src/lib/kit/Switch.svelte';
import OnOff from '../../src/lib/kit/OnOff.svelte';
import DialogHarness from './DialogHarness.svelte';
import { ringGeometry } from '../../src/lib/kit/ring-geometry.js';
import { ringMarkStyle } from '../../src/lib/ringmark.js';
import { iconStrokeWidth } from '../../src/lib/icons.js';
import RingMark from '../../src/lib/RingMark.svelte';

afterEach(() => cleanup());

describe('Field', () => {
  it('numbers inputs from 1, keeps the label on its input, shows an error over the hint', async () => {
    const first = render(Field, { label: 'Name', hint: 'optional' });
    const second = render(Field, { label: 'Other', error: 'too long', hint: 'hidden' });
    const a = first.getByLabelText('Name');
    const b = second.getByLabelText('Other');
    expect(a.id).toBe('chd-input-1');
    expect(b.id).toBe('chd-input-2');
    expect(a.getAttribute('aria-invalid')).toBe('false');
    expect(b.getAttribute('aria-invalid')).toBe('true');
    expect(second.container.querySelector('.chd-field-hint').textContent).toBe('too long');
    expect(second.container.querySelector('.chd-field-hint').classList.contains('err')).toBe(true);
    await second.rerender({ label: 'Other', error: undefined, hint: 'back' });
    expect(second.container.querySelector('.chd-field-hint').textContent).toBe('back');
    expect(second.container.querySelector('.chd-field-hint').classList.contains('err')).toBe(false);
  });

  it('renders hostile text as text', () => {
    const { container } = render(Field, { label: '<img src=x onerror=alert(1)>' });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('label').textContent).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('Switch and OnOff', () => {
  it('Switch flips itself and reports; disabled does nothing', async () => {
    const onCheckedChange = vi.fn();
    const { getByRole, rerender } = render(Switch, { onCheckedChange, 'aria-label': 'Precision' });
    const sw = getByRole('switch', { name: 'Precision' });
    expect(sw.getAttribute('aria-checked')).toBe('false');
    await fireEvent.click(sw);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.classList.contains('on')).toBe(true);
    expect(onCheckedChange).toHaveBeenLastCalledWith(true);
    await rerender({ onCheckedChange, checked: true, disabled: true, 'aria-label': 'Precision' });
    await fireEvent.click(sw);
    expect(onCheckedChange).toHaveBeenCalledTimes(1);
    expect(sw.getAttribute('aria-checked')).toBe('true');
  });

  it.each([
    [true, 'false'],
    [false, 'true']
  ])('OnOff optimistic=%s shows %s after a press of an on control', async (optimistic, shown) => {
    const onCheckedChange = vi.fn();
    const { getByRole, container } = render(OnOff, { optimistic, onCheckedChange, ariaLabel: 'Steadying', onLabel: 'On', offLabel: 'Off' });
    const btn = getByRole('switch', { name: 'Steadying' });
    await fireEvent.click(btn);
    expect(onCheckedChange).toHaveBeenCalledWith(false);
    expect(btn.getAttribute('aria-checked')).toBe(shown);
    expect(container.querySelector('.chd-onoff-state').textContent).toBe(shown === 'true' ? 'On' : 'Off');
  });

  it('OnOff disabled calls nothing', async () => {
    const onCheckedChange = vi.fn();
    const { getByRole } = render(OnOff, { disabled: true, onCheckedChange });
    await fireEvent.click(getByRole('switch'));
    expect(onCheckedChange).not.toHaveBeenCalled();
  });
});

describe('Dialog', () => {
  it('takes the focus, wraps Tab both ways, closes on Escape and backdrop, gives the focus back', async () => {
    const { getByText, getByRole, queryByRole, container } = render(DialogHarness);
    const opener = getByText('open');
    opener.focus();
    await fireEvent.click(opener);
    await tick();
    const close = getByRole('button', { name: 'Close' });
    const last = getByRole('button', { name: 'Last' });
    expect(document.activeElement).toBe(close);
    await fireEvent.keyDown(window, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    await fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    await fireEvent.click(getByRole('dialog'));
    expect(queryByRole('dialog')).not.toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    await tick();
    expect(queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
    await fireEvent.click(opener);
    await tick();
    await fireEvent.click(container.ownerDocument.querySelector('.chd-dialog-scrim'));
    await tick();
    expect(queryByRole('dialog')).toBeNull();
  });

  it('without focusable elements the box keeps the focus', async () => {
    const { getByText, getByRole } = render(DialogHarness, { bare: true });
    await fireEvent.click(getByText('open'));
    await tick();
    const box = getByRole('dialog');
    expect(document.activeElement).toBe(box);
    await fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(box);
  });
});

describe('AbsorptionRing geometry', () => {
  it.each([
    // size, absorbed, idle, w, r, text, spacing
    [160, 50, false, 8, 64, '50%', '0.04em'],
    [220, 87.5, false, 11, 88, '88%', 'var(--tracking-wide)'],
    [169, -3, false, 8.45, 67.6, '0%', '0.04em'],
    [170, 140, false, 8.5, 68, '100%', 'var(--tracking-wide)'],
    [100, 60, true, 6, 38, '—', '0.04em']
  ])('size %d, %d%%, idle %s', (size, absorbed, idle, w, r, text, spacing) => {
    const g = ringGeometry(size, absorbed, idle);
    expect(g.w).toBeCloseTo(w, 9);
    expect(g.r).toBeCloseTo(r, 9);
    expect(g.text).toBe(text);
    expect(g.labelSpacing).toBe(spacing);
    expect(g.dashOffset).toBeCloseTo(g.c * (1 - g.v / 100), 9);
  });

  it('an empty arc below 0 and when idle, a full circle above 100', () => {
    expect(ringGeometry(160, -5, false).dashOffset).toBeCloseTo(2 * Math.PI * 64, 9);
    expect(ringGeometry(160, 90, true).dashOffset).toBeCloseTo(2 * Math.PI * 64, 9);
    expect(ringGeometry(160, 250, false).dashOffset).toBe(0);
    expect(ringGeometry(160, 0, false).rawRadius).toBeCloseTo(77.6, 9);
  });
});

describe('marks and icons', () => {
  it.each([
    ['signal', false, '', 'color: var(--signal); display: block;'],
    ['no-such-tone', false, '', 'color: currentColor; display: block;'],
    ['ink', true, 'opacity: .5;', 'color: var(--foreground-primary); display: block; filter: drop-shadow(var(--glow-sm)); opacity: .5;']
  ])('RingMark tone %s, glow %s', (tone, glow, extra, style) => expect(ringMarkStyle(tone, glow, extra)).toBe(style));

  it('RingMark draws one or two rings and is named CalmHand', () => {
    const two = render(RingMark, { rings: 2 });
    expect(two.container.querySelectorAll('circle')).toHaveLength(2);
    expect(two.getByRole('img', { name: 'CalmHand' })).toBeTruthy();
    const one = render(RingMark, { rings: 1, strokeScale: 2 });
    const circles = one.container.querySelectorAll('circle');
    expect(circles).toHaveLength(1);
    expect(circles[0].getAttribute('stroke-width')).toBe('9');
  });

  it('icon strokes scale with the icon unless absolute', () => {
    expect(iconStrokeWidth(2, 16, false)).toBe(2);
    expect(iconStrokeWidth(2, 16, true)).toBe(3);
  });
});
