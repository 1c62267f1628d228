// The notifications page and the verification report in a real Chromium: the operator words a
// message and sees the preview, saves, reloads and finds it kept, sends a test e-mail and the
// report to a real SMTP server (the stored password used while the field stays blank), and the
// report file from that e-mail opens with the network off, shows every host and the totals,
// and prints to PDF. The PDF's first page is kept as a PNG under the build folder.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Browser, Fleet, HOSTILE, shotsDir, sourceDir, waitFor } from "./harness.mjs";

// The SMTP server of the alert tests (aiosmtpd), recording every message as DIR/msg-N.eml.
async function startSmtp(dir) {
  const child = spawn("/usr/bin/python3", [path.join(sourceDir, "tests/testutil/peers.py"), "smtp", dir],
    { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", () => reject(new Error("the SMTP peer ended")));
  });
  assert.match(line, /^ready \d+$/);
  return { child, port: Number(line.split(" ")[1]) };
}

function mails(dir) {
  return fs.readdirSync(dir).filter((n) => /^msg-\d+\.eml$/.test(n)).sort()
    .map((n) => fs.readFileSync(path.join(dir, n), "latin1"));
}

// The base64 attachment of a multipart mail, decoded.
function attachment(mail) {
  const at = mail.indexOf("Content-Transfer-Encoding: base64\r\n\r\n");
  assert.ok(at > 0, "the mail carries an attachment");
  const start = at + "Content-Transfer-Encoding: base64\r\n\r\n".length;
  const b64 = mail.slice(start, mail.indexOf("\r\n--", start)).replace(/\r\n/g, "");
  return Buffer.from(b64, "base64").toString("utf8");
}

const fleet = new Fleet();
const browser = new Browser();
const smtpDir = fs.mkdtempSync(path.join(os.tmpdir(), "ambervane-smtp-"));
let smtp;

before(async () => {
  await Promise.all([browser.launch(), fleet.startServer()]);
  smtp = await startSmtp(smtpDir);
  // Two hosts with repositories and results of the last days, one with a hostile name.
  fleet.enroll("db-01");
  fleet.enroll(HOSTILE[0]);
  const q = HOSTILE[0].replace(/'/g, "''");
  fleet.sql(`INSERT INTO repository (host_id, name, path, last_backup_at, size_bytes)
    SELECT id, 'pg-wal', '/srv/pg-wal', datetime('now', '-1 day'), 5368709120
    FROM host WHERE name = 'db-01';
    INSERT INTO repository_snapshots (repo_id, snapshots_json)
    SELECT id, '[{"id":"a"},{"id":"b"}]' FROM repository WHERE name = 'pg-wal';
    INSERT INTO repository (host_id, name, path) SELECT id, 'system', 'sftp:backup@nas:/system'
    FROM host WHERE name = '${q}';
    INSERT INTO check_result (repo_id, ts, kind, status)
    SELECT r.id, datetime('now', v.ago), v.kind, v.status FROM repository r,
      (SELECT '-3 days' AS ago, 'restore_test' AS kind, 'ok' AS status
       UNION ALL SELECT '-2 days', 'restore_test', 'fail'
       UNION ALL SELECT '-1 days', 'integrity', 'ok'
       UNION ALL SELECT '-1 days', 'integrity_full', 'ok') v
    WHERE r.name = 'pg-wal';
    -- The same results in the daily history, as check-ins write both (the calendar reads it).
    INSERT INTO repo_day (repo_id, day, restore, restore_runs, restore_passed,
                          checks, checks_runs, checks_passed)
    SELECT r.id, CAST(round(julianday('now', v.ago, 'localtime', 'start of day') - 2440587.5)
                      AS INTEGER), v.restore, v.rr, v.rp, v.checks, v.cr, v.cp
    FROM repository r,
      (SELECT '-3 days' AS ago, 1 AS restore, 1 AS rr, 1 AS rp, 0 AS checks, 0 AS cr, 0 AS cp
       UNION ALL SELECT '-2 days', 3, 1, 0, 0, 0, 0
       UNION ALL SELECT '-1 days', 0, 0, 0, 1, 2, 2) v
    WHERE r.name = 'pg-wal';`);
});

after(async () => {
  await browser.close();
  if (smtp) smtp.child.kill("SIGTERM");
  await fleet.stop();
  fs.rmSync(smtpDir, { recursive: true, force: true });
});

test("notifications: own wording with its preview, kept over a reload; test e-mail and the report sent", async () => {
  const page = await browser.page();
  await page.goto(fleet.url + "/notifications");
  // E-mail settings with a user and a password.
  await page.fill("input[name=smtp_host]", "127.0.0.1");
  await page.fill("input[name=smtp_port]", String(smtp.port));
  await page.fill("input[name=smtp_user]", "ops");
  await page.fill("input[name=smtp_pass]", "s3cret-pass");
  await page.fill("input[name=smtp_from]", "ambervane@example.com");
  await page.fill("input[name=smtp_to]", "ops@example.com");

  // Own wording for "Backups stopped", and its live preview.
  await page.click("summary:has-text('Which messages are sent')");
  const row = page.locator(".kind[data-key=stale]");
  await row.locator(".edit-toggle").click();
  await row.locator("input[value=own]").check();
  await row.locator(".t-problem").fill("No backup on {where} for a while\nWhat we know: {detail}");
  const preview = (await row.locator(".ex-problem").textContent()).trim();
  assert.ok(preview.startsWith("🟡 No backup on db-01/pg-wal for a while"), preview);
  assert.ok(preview.includes("What we know: no new backup on db-01/pg-wal for 2d"), preview);
  assert.equal((await row.locator(".badge").textContent()).trim(), "Your text");
  await row.scrollIntoViewIfNeeded();
  await browser.shot(page, "notifications-wording");

  await page.click("#save");
  await waitFor(async () => (await page.textContent("#save-msg")) === "Saved ✓", 10000, "Saved ✓");
  assert.equal(await page.inputValue("input[name=smtp_pass]"), "");

  await page.reload();
  assert.equal(await page.getAttribute("input[name=smtp_pass]", "placeholder"), "saved — leave empty to keep");
  assert.equal(await page.inputValue(".kind[data-key=stale] .t-problem"),
    "No backup on {where} for a while\nWhat we know: {detail}");
  const html = await page.content();
  assert.ok(!html.includes("s3cret-pass"), "the password never reaches the page");
  await browser.shot(page, "notifications");

  // A test e-mail with the password field left blank: the stored password is used.
  await page.click("#test-email");
  await waitFor(async () => (await page.textContent("#test-email + .msg")) === "Sent — check the inbox",
    40000, "the test e-mail");
  await page.check("input[name=report_email]");
  await page.click("#send-report");
  await waitFor(async () => (await page.textContent("#send-report + .msg")) === "Report sent ✓",
    60000, "the report e-mail");
  const got = mails(smtpDir);
  assert.equal(got.length, 2);
  assert.ok(got[0].includes("If you can read it, email notifications work."));
  const auths = fs.readdirSync(smtpDir).filter((n) => /^auth-\d+\.json$/.test(n))
    .map((n) => JSON.parse(fs.readFileSync(path.join(smtpDir, n), "utf8")));
  assert.equal(auths.length, 2);
  for (const a of auths) assert.equal(a.password, "s3cret-pass");

  browser.check();
});

test("the report file opens offline with every host and the totals, and prints to PDF", async () => {
  const got = mails(smtpDir);
  assert.equal(got.length, 2, "the report e-mail of the first test");
  // The report file from the mail, opened with the network off.
  const reportFile = path.join(fleet.dir, "report.html");
  fs.writeFileSync(reportFile, attachment(got[1]));
  const offline = await browser.page({ width: 1000, height: 1300 });
  await offline.context().setOffline(true);
  const requests = [];
  offline.on("request", (r) => { if (!r.url().startsWith("file:")) requests.push(r.url()); });
  await offline.goto("file://" + reportFile);
  const text = await offline.textContent("body");
  for (const host of ["db-01", HOSTILE[0]]) assert.ok(text.includes(host), host);
  assert.equal(await offline.textContent(".tile:nth-child(1) b"), "2");
  assert.equal(await offline.textContent(".tile:nth-child(2) b"), "1/2");
  assert.equal(await offline.textContent(".tile:nth-child(3) b"), "1/1");
  assert.equal(await offline.textContent(".tile:nth-child(4) b"), "1/1");
  assert.equal(await offline.locator("a, script, link, form").count(), 0);
  // Each repository's calendar of the period travels in the file, drawn without the server.
  assert.equal(await offline.locator("tr.cal-row svg.cal").count(), 2);
  assert.deepEqual(requests, []);
  await browser.shot(offline, "report-offline");

  const pdf = path.join(shotsDir, "report.pdf");
  await offline.pdf({ path: pdf, format: "A4", printBackground: true });
  execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", pdf,
    path.join(shotsDir, "report-page1")]);
  assert.ok(fs.statSync(path.join(shotsDir, "report-page1.png")).size > 0);

  // The page in the browser: tools, the period links and the print button.
  const live = await browser.page();
  await live.goto(fleet.url + "/report?days=30");
  assert.equal(await live.getAttribute("a.current", "href"), "/report?days=30");
  assert.equal(await live.isVisible("#report-print"), true);
  await browser.shot(live, "report");
  browser.check();
});
