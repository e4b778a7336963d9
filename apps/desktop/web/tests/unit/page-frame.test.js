import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import PageFrame from '../../src/lib/frame/PageFrame.svelte';

afterEach(() => cleanup());

/** A bridge answering from a few records; `gates` hold answers back. */
function fakeBridge({ info = { consent_copy_version: 3, dev_shell: true, version: '1.2.3' }, consent, sessions = [], failSessions = false } = {}) {
  let navigate;
  let releaseInfo;
  const infoGate = new Promise((r) => (releaseInfo = r));
  const bridge = {
    getAppInfo: vi.fn(async () => { await infoGate; return info; }),
    getConsent: vi.fn(async () => consent ?? { decided: true, accepted: true, decided_at_ms: 1, copy_version: 3 }),
    decideConsent: vi.fn(async (accepted) => ({ decided: true, accepted, decided_at_ms: 2, copy_version: 3 })),
    listSessions: vi.fn(async () => (failSessions ? Promise.reject('state unavailable') : sessions)),
    quitApp: vi.fn(async () => null),
    listenSnapshots: vi.fn(async () => () => {}),
    listenNavigate: vi.fn(async (handler) => { navigate = handler; return () => {}; }),
    // what the views themselves ask for
    getAutostart: vi.fn(async () => false),
    checkForUpdate: vi.fn(async () => ({ available: false })),
    getTraceStatus: vi.fn(async () => ({ available: true, active: false, saved: false, traceId: null, deliveryState: null }))
  };
  return { bridge, releaseInfo, navigate: (p) => navigate(p) };
}

describe('PageFrame', () => {
  it('shows loading and no badge until the app information is there, then the view', async () => {
    const fake = fakeBridge();
    const { container, findByRole } = render(PageFrame, { bridge: fake.bridge });
    expect(container.querySelector('.loading')).not.toBeNull();
    expect(container.querySelector('.hdr .chd-badge')).toBeNull();
    fake.releaseInfo();
    await findByRole('button', { name: 'Session history' });
    expect(container.querySelector('.hdr .chd-badge').textContent).toContain('dev shell');
  });

  it.each([
    [{ decided: true, accepted: true, copy_version: 2 }, { consent_copy_version: 3 }, '.consent'],
    [{ decided: false, accepted: false, copy_version: 3 }, {}, '.consent'],
    [{ decided: true, accepted: false, copy_version: 3 }, {}, '.main'],
    [{ decided: true, accepted: true, copy_version: 4 }, { consent_copy_version: 4 }, '.main']
  ])('consent %j with info %j starts in %s', async (consent, info, selector) => {
    const fake = fakeBridge({ consent, info });
    fake.releaseInfo();
    const { container } = render(PageFrame, { bridge: fake.bridge });
    await vi.waitFor(() => expect(container.querySelector(selector)).not.toBeNull());
  });

  it('navigation: feedback opens the dialog over the consent view; unknown payloads change nothing', async () => {
    const fake = fakeBridge({ consent: { decided: false, accepted: false, copy_version: 3 } });
    fake.releaseInfo();
    const { container, findByRole, queryByRole } = render(PageFrame, { bridge: fake.bridge });
    await vi.waitFor(() => expect(container.querySelector('.consent')).not.toBeNull());
    fake.navigate('history');
    fake.navigate(null);
    await Promise.resolve();
    expect(container.querySelector('.consent')).not.toBeNull();
    expect(queryByRole('dialog')).toBeNull();
    fake.navigate('feedback');
    await findByRole('dialog');
    await fireEvent.click(await findByRole('button', { name: 'Close' }));
    await vi.waitFor(() => expect(queryByRole('dialog')).toBeNull());
    expect(container.querySelector('.consent')).not.toBeNull();
  });

  it('history: a failed list keeps the main view; declining from the history returns to main', async () => {
    const failing = fakeBridge({ failSessions: true });
    failing.releaseInfo();
    const first = render(PageFrame, { bridge: failing.bridge });
    await fireEvent.click(await first.findByRole('button', { name: 'Session history' }));
    await vi.waitFor(() => expect(failing.bridge.listSessions).toHaveBeenCalled());
    await Promise.resolve();
    expect(first.container.querySelector('.main')).not.toBeNull();
    cleanup();

    const fake = fakeBridge();
    fake.releaseInfo();
    const { container, findByRole } = render(PageFrame, { bridge: fake.bridge });
    await fireEvent.click(await findByRole('button', { name: 'Session history' }));
    await fireEvent.click(await findByRole('button', { name: 'Change privacy setting' }));
    await fireEvent.click(await findByRole('button', { name: 'No thanks — don’t save them' }));
    await vi.waitFor(() => expect(container.querySelector('.main')).not.toBeNull());
    expect(fake.bridge.decideConsent).toHaveBeenCalledWith(false);
    expect(container.querySelector('.foot').textContent).toContain('Session history off');
  });
});
