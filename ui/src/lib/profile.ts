// What the account menu shows of the signed-in user.

export interface UserProfile {
  id: string;
  email: string;
  name?: string;
}

/** A profile record as the shell sends it; `name` may be missing or null. */
export function decodeProfile(value: unknown): UserProfile | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || typeof v.email !== "string") return null;
  if (v.name !== undefined && v.name !== null && typeof v.name !== "string") return null;
  return typeof v.name === "string" ? { id: v.id, email: v.email, name: v.name } : { id: v.id, email: v.email };
}

const segmenter =
  typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

/** The first user-perceived character: a flag or a letter with its accents stays whole. */
export function firstGrapheme(text: string): string {
  if (segmenter) {
    for (const { segment } of segmenter.segment(text)) return segment;
    return "";
  }
  return Array.from(text)[0] ?? "";
}

/**
 * The avatar's letter: the first non-empty of name, e-mail and id, trimmed,
 * its first character upper-cased; "U" when there is none or it is blank.
 */
export function avatarLetter(profile: UserProfile | null): string {
  if (!profile) return "U";
  const chosen = [profile.name, profile.email, profile.id].find((t) => typeof t === "string" && t !== "");
  const trimmed = (chosen ?? "").trim();
  if (trimmed === "") return "U";
  return firstGrapheme(trimmed).toUpperCase();
}

/** The menu head: the name (or "Signed in") over the e-mail (or the id). */
export function menuHead(profile: UserProfile | null): { title: string; subtitle: string } {
  const name = profile?.name;
  const email = profile?.email ?? "";
  return {
    title: name ? name : "Signed in",
    subtitle: email !== "" ? email : (profile?.id ?? ""),
  };
}
