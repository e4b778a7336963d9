// The feedback form's answers, kept while the page lives so that closing the
// dialog loses nothing; only a successful send clears them.
import { emptyFeedbackForm } from './feedback-rules.js';

export const feedbackForm = $state({ ...emptyFeedbackForm(), sending: false });
