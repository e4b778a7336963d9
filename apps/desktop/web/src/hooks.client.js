/** Unexpected errors go to the console; the error page shows the short text. */
export function handleError({ error }) {
  console.error(error);
}
