// What the one-line error banner shows of an error text.

// A lead that only names the step that failed, as the native side chains them:
// "Sign-in failed: ", "token exchange failed: ", "sqlite error: ",
// "audio block write failed (skipping block): ", "Could not start recording: ".
const GENERIC_LEAD = /^(?:(?:could not|couldn't|cannot)\b[^:\n]*|[^:\n]*\b(?:failed|error)(?: \([^()\n]*\))?): /i;

/**
 * The specific part of an error: its first non-blank line without the chain
 * of generic leads it opens with; the whole line when nothing else is left.
 */
export function bannerLine(text: string): string {
  const line = (text.split(/\r\n|\r|\n/).find((l) => l.trim() !== "") ?? "").trim();
  let rest = line;
  for (let lead = GENERIC_LEAD.exec(rest); lead; lead = GENERIC_LEAD.exec(rest)) {
    const after = rest.slice(lead[0].length);
    if (after.trim() === "") break;
    rest = after;
  }
  return rest.trim();
}
