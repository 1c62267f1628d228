// The pictures of proof over time in a real Chromium: a host with three repositories and a year
// of days shows a calendar (one titled cell a day, verdicts told apart by pattern) and a trend
// per repository, in the light and a dark theme, without any Content-Security-Policy
// violation; the report of the year carries the calendars and prints to PDF on white paper.
// Screenshots and the PDF's first page land under the build folder.
import { execFileSync } from "node:child_process";
import path from "node:path";
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Browser, Fleet, HOSTILE, shotsDir } from "./harness.mjs";

const fleet = new Fleet();
const browser = new Browser();
const REPOS = ["pg-wal", "system", HOSTILE[1]];

before(async () => {
  await Promise.all([browser.launch(), fleet.startServer()]);
  fleet.enroll("db-01");
  const names = REPOS.map((n) => `('${n.replace(/'/g, "''")}')`).join(", ");
  // A year of days per repository, as the check-ins keep them: mostly proven, some days only
  // checked, a warn and a failed day now and then, some days not checked at all.
  fleet.sql(`INSERT INTO repository (host_id, name, path, size_bytes)
      SELECT h.id, v.column1, '/srv/backup', 1 FROM host h, (VALUES ${names}) v WHERE h.name = 'db-01';
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 364)
    INSERT INTO repo_day (repo_id, day, restore, restore_runs, restore_passed, checks, checks_runs,
        checks_passed, size_bytes, snapshots)
      SELECT r.id, CAST(round(julianday('now', 'localtime', 'start of day') - 2440587.5) AS INTEGER) - i,
        CASE WHEN i % 31 = 7 THEN 3 WHEN i % 5 = 3 THEN 0 ELSE 1 END,
        CASE WHEN i % 5 = 3 THEN 0 ELSE 1 END,
        CASE WHEN i % 31 = 7 OR i % 5 = 3 THEN 0 ELSE 1 END,
        CASE WHEN i % 17 = 2 THEN 2 ELSE 1 END, 1, CASE WHEN i % 17 = 2 THEN 0 ELSE 1 END,
        (40 + (365 - i) / 10 + r.id * 5) * 1073741824, 20 + (365 - i) / 7
      FROM n, repository r WHERE i % 11 <> 10;`);
});

after(async () => {
  await browser.close();
  await fleet.stop();
});

async function cellStyle(page, cls) {
  return page.evaluate((c) => {
    const cell = document.querySelector(".cal ." + c);
    const s = getComputedStyle(cell);
    return { fill: s.fill, stroke: s.stroke };
  }, cls);
}

test("the host page draws a calendar and a trend per repository in both themes", async () => {
  const page = await browser.page({ width: 1200, height: 1400 });
  await page.goto(fleet.url + "/host/db-01");
  assert.equal(await page.locator(".hrepo").count(), 3);
  assert.equal(await page.locator("svg.cal").count(), 3);
  assert.equal(await page.locator("svg.trend").count(), 3);
  // The hostile name is a heading's text, not markup.
  assert.equal(await page.locator(".hrepo h3").nth(0).textContent(), HOSTILE[1]);
  const cells = page.locator("svg.cal").first().locator("rect");
  assert.equal(await cells.count(), 365);
  const titles = await page.locator("svg.cal").first().locator("rect > title").allTextContents();
  assert.equal(titles.length, 365);
  assert.match(titles[titles.length - 1], /^\d{4}-\d\d-\d\d: proven — restore tests 1 of 1 passed, checks 1 of 1 passed$/);
  assert.ok(titles.some((t) => / failed — restore tests 0 of 1 passed/.test(t)));
  assert.ok(titles.some((t) => /: not checked$/.test(t)));
  // Failed, warn and checked-only cells are filled with their patterns, not a colour alone.
  for (const cls of ["d-f", "d-w", "d-c"]) {
    assert.match((await cellStyle(page, cls)).fill, /^url\(/, cls);
  }
  // The trend's axes carry values.
  const labels = await page.locator("svg.trend").first().locator("text").allTextContents();
  assert.ok(labels.some((t) => / GB$/.test(t)), labels.join(" | "));
  assert.ok(labels.some((t) => /^\d+$/.test(t)), labels.join(" | "));

  const fills = {};
  for (const theme of ["light", "grey"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    fills[theme] = (await cellStyle(page, "d-n")).fill;
    await page.locator("section.history").screenshot({ path: path.join(shotsDir, `history-${theme}.png`) });
  }
  assert.notEqual(fills.light, fills.grey);
  browser.check();
});

test("the year's report carries each repository's calendar and prints to PDF", async () => {
  const page = await browser.page({ width: 1000, height: 1300 });
  await page.goto(fleet.url + "/report?days=365");
  assert.equal(await page.locator("tr.cal-row svg.cal").count(), 3);
  const summary = await page.locator(".cal-sum").first().textContent();
  assert.match(summary, /^\d+ days: \d+ proven, .*\d+ failed \(\d{4}-/);
  // Fits the page width on screen.
  const fits = await page.evaluate(() => [...document.querySelectorAll("svg.cal")]
    .every((s) => s.getBoundingClientRect().right <= document.querySelector(".report").getBoundingClientRect().right));
  assert.ok(fits);
  await page.emulateMedia({ media: "print" });
  assert.equal((await cellStyle(page, "d-n")).fill, "rgb(255, 255, 255)");
  const pdf = path.join(shotsDir, "history-report.pdf");
  await page.pdf({ path: pdf, format: "A4", printBackground: true });
  execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", pdf,
    path.join(shotsDir, "history-report-pdf")]);
  browser.check();
});
