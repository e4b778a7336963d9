// Rendered only in the web view: the start document carries no page markup.
export const ssr = false;
