// Fresh Chromium profiles (one per browser context) and page helpers shared by the scenarios.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export async function openContext(root, name) {
  const profile = fs.mkdtempSync(path.join(root, `profile-${name}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ARGS,
    viewport: { width: 1280, height: 860 },
  });
  context.setDefaultTimeout(10000);
  const page = context.pages()[0] ?? (await context.newPage());
  // Script errors and policy refusals are failures of the page, whatever the scenario checks.
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|Refused to/i.test(message.text())) {
      page.problems.push(`console: ${message.text()}`);
    }
  });
  return { context, page };
}

// Counts API requests by "METHOD /api/path" while the page is open.
export function countRequests(page) {
  const seen = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/')) seen.push(`${request.method()} ${url.pathname}`);
  });
  return (key) => seen.filter((entry) => entry === key).length;
}

export const heading = (page, text) => page.getByRole('heading', { level: 1, name: text, exact: true });

export async function navLabels(page) {
  if (await page.locator('#nav').isHidden()) return [];
  return page.locator('#nav .nav-item').allInnerTexts();
}

// Screenshots at both widths when the suite runs with --shots DIR.
export function shooter(dir) {
  return async (page, name) => {
    if (!dir) return;
    fs.mkdirSync(dir, { recursive: true });
    const before = page.viewportSize();
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: width === 390 ? 844 : 860 });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await page.screenshot({ path: path.join(dir, `${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize(before);
  };
}
