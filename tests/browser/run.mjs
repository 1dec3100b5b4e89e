// Runs the browser tests with node's own runner, or tells ctest they were skipped (status 77)
// when this machine cannot run them: no chromium, or the node modules not installed
// (scripts/deps.sh --test installs both).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const missing = [];
if (!fs.existsSync(chromium)) missing.push(`chromium (${chromium})`);
if (!fs.existsSync(path.join(here, 'node_modules', 'puppeteer-core', 'package.json')))
  missing.push(`puppeteer-core (npm ci --prefix ${here})`);
if (missing.length > 0) {
  console.log(`browser tests skipped: missing ${missing.join(', ')}`);
  process.exit(77);
}

const files = process.argv.length > 2 ? process.argv.slice(2) : ['web_interface.test.mjs'];
const run = spawnSync(
  process.execPath,
  ['--test', ...files.map((f) => path.resolve(here, f))],
  { stdio: 'inherit', env: { ...process.env, QV_CHROMIUM: chromium } },
);
process.exit(run.status ?? 1);
