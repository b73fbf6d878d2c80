// Browser suite for the dashboard.
//   QV_BINARY=/path/to/quorvelin node tests/browser/run.mjs [--shots DIR]
// Starts the controller on a fresh data directory, drives the page in Chromium and exits
// non-zero when any scenario fails. The scenarios on a workload engine run inside the test
// services' namespace, with the development agent next to the controller (or QV_AGENT_BINARY):
//   scripts/test-services run env QV_BINARY=$PWD/build/test/quorvelin node tests/browser/run.mjs
// Elsewhere they are skipped. --only GROUP,... runs the scenarios of those groups (and those
// every run needs), e.g. the Windows edition under Wine: QV_WINE=/path/to/wine64 and
// QV_BINARY=/path/to/quorvelin.exe with the Wine prefix in the environment.
import fs from 'node:fs';
import path from 'node:path';
import { startController } from './controller.mjs';
import { shooter } from './browser.mjs';
import { scenarios, closeAll, inSelection } from './scenarios.mjs';
import { engineAvailable } from './agent.mjs';

const shotsAt = process.argv.indexOf('--shots');
const shotsDir = shotsAt >= 0 ? path.resolve(process.argv[shotsAt + 1] || 'shots') : null;
const onlyAt = process.argv.indexOf('--only');
const only = onlyAt >= 0 ? (process.argv[onlyAt + 1] || '').split(',').filter(Boolean) : null;

// What each open page showed when a scenario failed, with --shots.
async function failureShots(list, dir) {
  const state = list[0] && list[0].state;
  if (!dir || !state) return;
  fs.mkdirSync(dir, { recursive: true });
  for (const who of ['owner', 'member']) {
    if (!state[who]) continue;
    await state[who].page.screenshot({ path: path.join(dir, `failed-${who}.png`), fullPage: true }).catch(() => {});
  }
}

let failed = 0;
// A failure outside a scenario's own await (a route handler, a socket) still fails the suite,
// and the suite still cleans up after itself.
process.on('unhandledRejection', (error) => {
  failed++;
  console.log(`FAIL - outside a scenario\n${error.stack || error}`);
});
let controller;
let list = [];
try {
  controller = await startController(process.env.QV_BINARY);
  list = scenarios({ controller, shot: shooter(shotsDir) });
  const engine = engineAvailable();
  if (only) {
    const unknown = only.filter((group) => !list.some(({ groups = [] }) => groups.includes(group)));
    if (!only.length || unknown.length) throw new Error(`--only takes scenario groups (unknown: ${unknown.join(', ')})`);
  }
  for (const scenario of list) {
    const { name, run, needs } = scenario;
    if (!inSelection(scenario, only)) continue;
    if (failed) {
      console.log(`skip - ${name}`);
      continue;
    }
    if (needs === 'engine' && !engine) {
      console.log(`skip - ${name} (needs the test engine: run inside scripts/test-services run)`);
      continue;
    }
    try {
      await run();
      console.log(`ok   - ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL - ${name}\n${error.stack || error}`);
      await failureShots(list, shotsDir);
    }
  }
} catch (error) {
  failed++;
  console.log(`FAIL - setting up the suite\n${error.stack || error}`);
} finally {
  await closeAll(list);
  if (controller) {
    await controller.stop();
    if (failed) console.log(`--- controller log (${controller.logPath}) ---\n${controller.log().slice(-4000)}`);
    controller.cleanup();
  }
}
if (shotsDir && !failed) console.log(`screenshots in ${shotsDir}`);
console.log(failed ? 'browser suite failed' : 'browser suite passed');
process.exit(failed ? 1 : 0);
