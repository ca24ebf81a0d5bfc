// What the account menu shows of the signed-in user.

export interface UserProfile {
  id: string;
  email: string;
  name?: string;
}

/**
 * The avatar's letter: the first non-empty of name, e-mail and id, trimmed,
 * its first character upper-cased; "U" when there is none or it is blank.
 * Whole code points, so a letter outside the BMP is not split in half.
 */
export function avatarLetter(profile: UserProfile | null): string {
  if (!profile) return "U";
  const chosen = [profile.name, profile.email, profile.id].find((t) => typeof t === "string" && t !== "");
  const trimmed = (chosen ?? "").trim();
  if (trimmed === "") return "U";
  const first = Array.from(trimmed)[0];
  return first.toUpperCase();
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
