import { describe, expect, it } from "vitest";
import { avatarLetter, decodeProfile, menuHead } from "./profile";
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
    ["a flag is one character", p("u", "", "🇵🇹 Inês"), "🇵🇹"],
    ["a combining accent stays on its letter", p("u", "", "e\u0301mile"), "E\u0301"],
    ["a family emoji stays whole", p("u", "", "👩‍👩‍👧 home"), "👩‍👩‍👧"],
    ["right-to-left names start at their first letter", p("u", "", "  سارة"), "س"],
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

describe("decoding a profile", () => {
  it.each<[string, unknown, UserProfile | null]>([
    ["full", { id: "u", email: "e", name: "n" }, { id: "u", email: "e", name: "n" }],
    ["no name", { id: "u", email: "e" }, { id: "u", email: "e" }],
    ["null name", { id: "u", email: "e", name: null }, { id: "u", email: "e" }],
    ["name that is a record", { id: "u", email: "e", name: { first: "n" } }, null],
    ["missing e-mail", { id: "u" }, null],
    ["numeric id", { id: 1, email: "e" }, null],
    ["a list", [{ id: "u", email: "e" }], null],
    ["null", null, null],
  ])("%s", (_, value, expected) => {
    expect(decodeProfile(value)).toEqual(expected);
  });
});
