import { DEFAULT_CONSENT_COPY_VERSION } from '../bridge-core.js';

/** Asked again when undecided or answered for another copy of the text. */
export function needsConsent(record, copyVersion) {
  return record.decided === false || record.copy_version !== copyVersion;
}

/** The copy version to compare against: the host's, else the built-in one. */
export function copyVersionOf(info) {
  return info && typeof info.consent_copy_version === 'number' ? info.consent_copy_version : DEFAULT_CONSENT_COPY_VERSION;
}

/**
 * The frame's start-up, one step after the other. A failed step ends it there
 * (the loading view stays). Returns the function that takes the frame down.
 * @param {object} bridge the host bridge
 * @param {{setInfo: Function, setConsent: Function, setView: Function, onNavigate: Function}} frame
 */
export function startFrame(bridge, frame) {
  let gone = false;
  const ends = [];
  const keep = (end) => {
    if (gone) end();
    else ends.push(end);
  };
  const done = (async () => {
    const info = await bridge.getAppInfo();
    frame.setInfo(info);
    const consent = await bridge.getConsent();
    frame.setConsent(consent);
    keep(await bridge.listenSnapshots());
    keep(await bridge.listenNavigate(frame.onNavigate));
    if (!gone) frame.setView(needsConsent(consent, copyVersionOf(info)) ? 'consent' : 'main');
  })().catch(() => {
    // The frame shows no failure of its own: the page stays where it was.
  });
  const stop = () => {
    gone = true;
    for (const end of ends.splice(0)) {
      try {
        Promise.resolve(end()).catch(() => {});
      } catch {
        // ending a subscription is best effort while the frame goes away
      }
    }
  };
  stop.done = done;
  return stop;
}

/** What a navigation request changes: the view, the dialog, or nothing. */
export function navigationEffect(payload) {
  if (payload === 'feedback') return { feedbackOpen: true };
  if (payload === 'consent') return { view: 'consent' };
  return {};
}
