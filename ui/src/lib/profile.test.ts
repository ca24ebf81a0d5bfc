import { describe, expect, it } from "vitest";
import { avatarLetter, menuHead } from "./profile";
import type { UserProfile } from "./profile";

const p = (id: string, email: string, name?: string): UserProfile => (name === undefined ? { id, email } : { id, email, name });

describe("avatar letter", () => {
  it.each<[string, UserProfile | null, string]>([
    ["unknown profile", null, "U"],
    ["name first", p("u1", "bob@x.io", "alice"), "A"],
    ["e-mail without a name", p("u1", "bob@x.io"), "B"],
    ["e-mail when the name is empty", p("u1", "bob@x.io", ""), "B"],
    ["id when name and e-mail are empty", p("zed", "", ""), "Z"],
    ["all empty", p("", "", ""), "U"],
    ["chosen text is blank", p("u1", "bob@x.io", "   "), "U"],
    ["chosen text is trimmed", p("u1", "x", "  émile"), "É"],
    ["a digit stays", p("7up", ""), "7"],
    ["a letter outside the BMP is kept whole", p("u", "", "𝒜bc"), "𝒜"],
  ])("%s", (_, profile, letter) => {
    expect(avatarLetter(profile)).toBe(letter);
  });
});

describe("menu head", () => {
  it.each<[string, UserProfile | null, string, string]>([
    ["name over e-mail", p("u1", "a@b.c", "Ada"), "Ada", "a@b.c"],
    ["no name", p("u1", "a@b.c"), "Signed in", "a@b.c"],
    ["empty e-mail shows the id", p("u1", "", "Ada"), "Ada", "u1"],
    ["no profile", null, "Signed in", ""],
  ])("%s", (_, profile, title, subtitle) => {
    expect(menuHead(profile)).toEqual({ title, subtitle });
  });
});
