// Reads one JSON string per line from the file named first and writes, for each, a JSON line to
// the file named second: {"href": ...} as the reference parser serialises the URL, or
// {"failure": true} where it does not parse.
"use strict";
const fs = require("node:fs");
const { parseURL, serializeURL } = require("whatwg-url");

const [input, output] = process.argv.slice(2);
const lines = fs.readFileSync(input, "utf8").split("\n").filter((line) => line !== "");
const answers = lines.map((line) => {
  const url = parseURL(JSON.parse(line));
  return JSON.stringify(url === null ? { failure: true } : { href: serializeURL(url) });
});
fs.writeFileSync(output, answers.map((a) => `${a}\n`).join(""));
