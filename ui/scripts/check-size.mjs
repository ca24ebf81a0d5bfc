// Prints the Brotli-compressed size of the built script and style sheet and
// fails the build when they outgrow the budget. Fonts are not counted.
import { readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const BUDGET = 150 * 1024;
// The same output folder as vite.config.ts: QV_UI_DIST, else dist/ beside package.json.
const ui = join(import.meta.dirname ?? new URL(".", import.meta.url).pathname, "..");
const assets = join(resolve(ui, process.env.QV_UI_DIST || "dist"), "assets");
const files = readdirSync(assets).filter((f) => f.endsWith(".js") || f.endsWith(".css"));

let total = 0;
for (const f of files) {
  const raw = readFileSync(join(assets, f));
  const size = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  total += size;
  console.log(`ui: ${f} ${raw.length} bytes, ${size} bytes brotli`);
}
console.log(`ui: script + style sheet ${total} bytes brotli (budget ${BUDGET})`);
if (files.filter((f) => f.endsWith(".js")).length !== 1 || files.filter((f) => f.endsWith(".css")).length !== 1) {
  console.error(`ui: expected one script and one style sheet, found ${files.join(", ")}`);
  process.exit(1);
}
if (total > BUDGET) {
  console.error(`ui: compressed size ${total} exceeds the budget of ${BUDGET} bytes`);
  process.exit(1);
}
