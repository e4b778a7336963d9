let created = 0;

/** The next page-wide input id: "chd-input-1", "chd-input-2", ... */
export function nextFieldId() {
  created += 1;
  return `chd-input-${created}`;
}
