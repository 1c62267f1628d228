// The dashboard as an operator uses it, in headless Chromium against the real server and a
// database the real agent filled from the demo repositories. Screenshots of the overview, a
// host panel and the demo mode land in build*/browser-screenshots/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { Browser, Fleet, HOSTILE, shotsDir, waitFor } from "./harness.mjs";

const PASSWORD = "correct horse battery";
const HOST = "shop-01";
const SEV = { idle: 5, fail: 4, warn: 3, unproven: 2, proven: 1 };

const browser = new Browser();
const fleet = new Fleet({ password: PASSWORD });

before(async () => {
  await Promise.all([browser.launch(), fleet.startServer()]);
  for (const name of HOSTILE.slice(1)) fleet.enroll(name);
  // A repository entry with a hostile name, on the same demo repository.
  await fleet.startAgent(HOST, [[HOSTILE[0], "proven"]]);
});

after(async () => {
  await browser.close();
  await fleet.stop();
});

async function signIn(page) {
  await page.goto(fleet.url + "/");
  assert.match(page.url(), /\/login$/);
  await page.fill("#password", PASSWORD);
  await Promise.all([page.waitForURL(fleet.url + "/"), page.click("button[type=submit]")]);
}

// The number of snapshots a card's counts announce (one mark or one filter box per class).
async function snapTotal(card) {
  const ns = await card.locator(".snap-filter [data-n]").evaluateAll((els) => els.map((e) => Number(e.dataset.n)));
  return ns.reduce((a, b) => a + b, 0);
}

function rowOf(page, name) {
  return page.locator(".hostrow").filter({ has: page.locator(".hr-name", { hasText: name }) }).first();
}

describe("sign-in", () => {
  test("a wrong password shows the page again, the right one opens the overview", async () => {
    const page = await browser.page();
    await page.goto(fleet.url + "/host/x");
    assert.match(page.url(), /\/login$/);
    await page.fill("#password", "not it");
    await page.click("button[type=submit]");
    await page.waitForSelector("#login-failed");
    assert.equal(await page.textContent("#login-failed"), "Wrong password.");
    await page.fill("#password", PASSWORD);
    await Promise.all([page.waitForURL(fleet.url + "/"), page.click("button[type=submit]")]);
    assert.equal(await page.title(), "Ambervane — Overview");
    await Promise.all([page.waitForURL(/\/login$/), page.click(".logout button")]);
    await page.goto(fleet.url + "/");
    assert.match(page.url(), /\/login$/);
    await page.context().close();
    browser.check();
  });
});

describe("overview", () => {
  let page;
  before(async () => {
    page = await browser.page();
    await signIn(page);
  });
  after(async () => { await page.context().close(); });

  test("hosts worst first, hostile names shown as text everywhere", async () => {
    const statuses = await page.$$eval(".hostrow", (rows) => rows.map((r) => r.dataset.status));
    const ranks = statuses.map((s) => SEV[s] || 0);
    assert.deepEqual(ranks, [...ranks].sort((a, b) => b - a), statuses.join(","));
    const names = await page.$$eval(".hr-name", (els) => els.map((e) => e.textContent));
    for (const hostile of HOSTILE.slice(1)) assert.ok(names.includes(hostile), names.join("|"));
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.locator("[onload], [onerror]").count(), 0);
    browser.check();
  });

  test("select a host, open a repository card, reload keeps the view", async () => {
    await rowOf(page, HOST).click();
    const panel = page.locator(".panel.on");
    assert.equal(await panel.locator(".panel-name").textContent(), HOST);
    // The page carries no snapshot rows: a card fetches its own when first unfolded.
    assert.equal(await panel.locator(".snap-row").count(), 0);
    const fetched = [];
    page.on("request", (r) => { if (r.url().includes("/snapshots?")) fetched.push(r.url()); });
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/snapshots?*", async (route) => { await held; await route.continue(); });
    const card = panel.locator(".arch-group", { has: page.locator(".a-name", { hasText: "demo-proven" }) });
    await card.locator(".fold").click();
    assert.equal(await card.locator(".snap-box").textContent(), "Loading snapshots…");
    release();
    await card.locator(".snap-row").first().waitFor();
    await page.unroute("**/snapshots?*");
    assert.ok(await card.locator(".snap-box").isVisible());
    assert.equal(await card.locator(".fold").textContent(), "Hide ▴");
    const total = await snapTotal(card);
    assert.ok(total > 0);
    assert.equal(await card.locator(".snap-row").count(), total);
    // Folded and unfolded again: the rows stay, nothing is fetched twice.
    await card.locator(".fold").click();
    await card.locator(".fold").click();
    assert.equal(fetched.length, 1, fetched.join(" "));
    // The hostile repository's rows are text too.
    const hostileCard = panel.locator(".arch-group", { has: page.locator(".a-name", { hasText: HOSTILE[0] }) });
    assert.equal(await hostileCard.count(), 1);
    await hostileCard.locator(".fold").click();
    await hostileCard.locator(".snap-row").first().waitFor();
    assert.equal(await hostileCard.locator(".snap-cb").first().getAttribute("data-repo"), HOSTILE[0]);
    assert.equal(await page.locator("img").count(), 0);
    // Reload through the page's own path: the selected host and the open cards come back, rows
    // fetched again.
    await Promise.all([page.waitForEvent("load"), page.evaluate(() => { reloadKeepingView(); })]);
    assert.equal(await page.locator(".panel.on .panel-name").textContent(), HOST);
    const again = page.locator(".panel.on .arch-group", { has: page.locator(".a-name", { hasText: "demo-proven" }) });
    await again.locator(".snap-row").first().waitFor();
    assert.ok(await again.locator(".snap-box").isVisible());
    browser.check();
  });

  test("check now runs on the agent and ends in the result dialog", async () => {
    await rowOf(page, HOST).click();
    const idx = await page.locator(".panel.on").getAttribute("data-idx");
    await page.click("#checknow-" + idx);
    await page.waitForSelector("#checkbar-" + idx + ":not([hidden])");
    await page.locator("#checkmsg-" + idx, { hasText: /^Checking · \d+s$/ }).waitFor({ timeout: 120000 });
    await page.waitForSelector("#check-modal:not([hidden])", { timeout: 240000 });
    await page.waitForFunction(() => !document.getElementById("check-modal-body").textContent.includes("Loading"));
    const title = await page.textContent("#check-modal-title");
    assert.match(title, new RegExp("^Check finished — " + HOST + " · \\d+s$"));
    const body = await page.textContent("#check-modal-body");
    assert.match(body, /demo-proven — /);
    assert.ok(body.includes(HOSTILE[0]), body);
    await Promise.all([page.waitForEvent("load"), page.click("#check-modal .btn.primary")]);
    assert.equal(await page.locator(".panel.on .panel-name").textContent(), HOST);
    await browser.shot(page, "host-panel");
    browser.check();
  });

  test("a running verification is cancelled", async () => {
    await rowOf(page, HOST).click();
    const card = page.locator(".panel.on .arch-group", { has: page.locator(".a-name", { hasText: "demo-cutoff" }) });
    if (!(await card.locator(".snap-box").isVisible())) await card.locator(".fold").click();
    await card.locator(".snap-cb").first().waitFor();
    await card.locator(".verify").click();
    assert.equal(await card.locator(".verify-strip .msg").textContent(), "Select at least one snapshot first.");
    const boxes = card.locator(".snap-cb");
    for (let i = 0; i < await boxes.count(); i++) await boxes.nth(i).check();
    // restic's snapshot reads wait, so the agent's verification is still running when cancelled.
    fleet.holdRestic(true);
    try {
      await card.locator(".verify").click();
      await card.locator(".verify-strip .plabel", { hasText: /^snapshot 1 of \d+$/ }).waitFor({ timeout: 60000 });
      assert.equal(await card.locator(".verify .lbl").textContent(), "Cancel");
      await card.locator(".verify").click();
      await card.locator(".verify-strip .msg", { hasText: /^Cancelled/ }).waitFor({ timeout: 60000 });
    } finally {
      fleet.holdRestic(false);
    }
    await page.waitForEvent("load", { timeout: 10000 });
    browser.check();
  });

  test("add a host, read its install command, remove it", async () => {
    await page.click("[data-act=openAddHost]");
    await page.fill("#ah-name", HOSTILE[1]);
    await page.click("[data-act=submitAddHost]");
    await page.waitForSelector("#ah-err:not([hidden])");
    assert.equal(await page.textContent("#ah-err"), "use letters, digits, dots and dashes in the host name");
    browser.check([/status of 400/]);
    await page.fill("#ah-name", "web-07");
    await page.click("[data-act=submitAddHost]");
    await page.waitForSelector("#ah-install");
    const install = await page.textContent("#ah-install");
    assert.match(install, new RegExp("^curl -fsSL " + fleet.url + "/install/agent.sh \\| \\$\\(command -v sudo\\) sh -s -- \\S+ web-07$"));
    assert.match(await page.textContent("#ah-config"), /host_name: "web-07"/);
    await Promise.all([page.waitForEvent("load"), page.click("[data-act=reloadPage]")]);
    await rowOf(page, "web-07").click();
    await page.click("[data-act=confirmDeleteSelected]");
    assert.equal(await page.textContent("#del-text"), "Remove host “web-07” from monitoring?");
    await Promise.all([page.waitForEvent("load"), page.click("#del-yes")]);
    assert.equal(await rowOf(page, "web-07").count(), 0);
    browser.check();
  });

  test("settings dialog saves and comes back filled", async () => {
    await rowOf(page, HOST).click();
    await page.click("[data-act=openSettings]");
    assert.equal(await page.textContent("#set-title"), "Host settings — " + HOST);
    await page.selectOption("#set-poll", "300");
    await page.fill("#set-required", "/etc/shop/shop.conf\n");
    await Promise.all([page.waitForEvent("load"), page.click("[data-act=submitSettings]")]);
    await page.click("[data-act=openSettings]");
    assert.equal(await page.inputValue("#set-poll"), "300");
    assert.equal(await page.inputValue("#set-required"), "/etc/shop/shop.conf");
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#set-modal").isHidden());
    browser.check();
  });

  test("theme switches and stays after a reload", async () => {
    const before = await page.getAttribute("html", "data-theme");
    await page.click(".theme-btn");
    const after = await page.getAttribute("html", "data-theme");
    assert.notEqual(after, before);
    assert.match(await page.getAttribute(".theme-btn", "title"), /^Theme: .+ — click for the next one$/);
    await page.reload();
    assert.equal(await page.getAttribute("html", "data-theme"), after);
    while ((await page.getAttribute("html", "data-theme")) !== "grey") await page.click(".theme-btn");
    await rowOf(page, HOST).click();
    await browser.shot(page, "overview");
    browser.check();
  });

  test("the host detail page", async () => {
    await page.goto(fleet.url + "/host/" + encodeURIComponent(HOST));
    assert.equal(await page.title(), "Ambervane — " + HOST);
    const text = await page.textContent(".detail-main");
    assert.ok(text.includes(HOSTILE[0]));
    // The sample the restore tests read is still on disk, untouched; the estimate says why it
    // has none yet (the demo's samples are too small to time) or what a full restore would take.
    assert.ok(text.includes("restored bytes identical to the live file"), text);
    assert.match(text, /no restore-time estimate yet|a full restore of the newest backup/);
    // The host fails on demo-cutoff's cut-off dump while every restore test passed: its steps
    // speak of the dump (before: "A restore test failed — the backup exists but …").
    const todo = await page.textContent(".dcard ul");
    assert.match(todo, /database dump in the newest backup is cut off/, todo);
    assert.ok(!todo.includes("restore test failed"), todo);
    // Today's cell of each demo repository's calendar: a restore test passed on demo-proven;
    // demo-cutoff's day is failed by its cut-off dump although its restore tests passed.
    const today = async (repo) => page.locator(".hrepo", { has: page.locator("h3", { hasText: repo }) })
      .locator("svg.cal rect > title").last().textContent();
    assert.match(await today("demo-proven"), /^\d{4}-\d\d-\d\d: proven — restore tests \d+ of \d+ passed/);
    assert.match(await today("demo-cutoff"), /^\d{4}-\d\d-\d\d: failed — restore tests (\d+) of \1 passed.*dump checks/);
    assert.equal(await page.locator(".hrepo", { has: page.locator("h3", { hasText: "demo-proven" }) })
      .locator("svg.trend").count(), 1);
    await page.locator("section.history").screenshot({ path: path.join(shotsDir, "detail-history.png") });
    await page.goto(fleet.url + "/host/" + encodeURIComponent(HOSTILE[1]));
    assert.equal(await page.textContent("h1"), HOSTILE[1]);
    browser.check();
  });
});

describe("job notes", () => {
  // Lines of a backup job's log reach the page as the agent read them: anything a backup
  // script or a file name put there.
  const LINES = [
    ...HOSTILE,
    "rsync: `</code><img src=x onerror=alert(2)>` failed",
    "unclosed `<svg onload=alert(3)>",
    "<script>alert(4)</script>",
  ];

  test("a failed job's note opens with its log lines as text", async () => {
    fleet.enroll("jobs-01");
    const job = JSON.stringify({ found: true, kind: "systemd", unit: "backup.service", failed: true,
      exit_code: 1, result: "exit-code", errors: LINES });
    fleet.sql(`UPDATE host SET last_seen = datetime('now'), agent_version = '1.0'
        WHERE name = 'jobs-01';
      INSERT INTO repository (host_id, name, path, last_backup_at, job_json)
      SELECT id, 'files', '/srv/restic', datetime('now', '-1 hour'), '${job.replace(/'/g, "''")}'
      FROM host WHERE name = 'jobs-01';`);
    const page = await browser.page();
    await signIn(page);
    await rowOf(page, "jobs-01").click();
    const note = page.locator(".panel.on [data-act=openNote]", { hasText: "Last backup failed" });
    await note.first().click();
    const body = page.locator("#note-body");
    await body.waitFor();
    const items = await body.locator("li").allTextContents();
    for (const line of HOSTILE.concat(["<script>alert(4)</script>"])) {
      assert.ok(items.includes(line), line + " in " + items.join(" | "));
    }
    // Backquoted parts become code, and their insides stay text too.
    assert.ok(items.includes("rsync: </code><img src=x onerror=alert(2)> failed"), items.join(" | "));
    assert.ok(items.includes("unclosed `<svg onload=alert(3)>"), items.join(" | "));
    assert.equal(await body.locator("code", { hasText: "<img src=x" }).count(), 1);
    assert.equal(await page.locator("img, [onload], [onerror]").count(), 0);
    assert.equal(await page.locator("script", { hasText: "alert(" }).count(), 0);
    await browser.shot(page, "job-note");
    await page.context().close();
    browser.check();
  });
});

describe("demo mode", () => {
  const demo = new Fleet({ demoHosts: true });
  before(async () => { await demo.startServer(); });
  after(async () => { await demo.stop(); });

  test("21 made-up hosts in every state, worst first", async () => {
    const page = await browser.page();
    await page.goto(demo.url + "/");
    const statuses = await page.$$eval(".hostrow", (rows) => rows.map((r) => r.dataset.status));
    assert.equal(statuses.length, 21);
    for (const s of ["idle", "fail", "warn", "proven"]) assert.ok(statuses.includes(s), s);
    const ranks = statuses.map((s) => SEV[s] || 0);
    assert.deepEqual(ranks, [...ranks].sort((a, b) => b - a));
    const farm = page.locator(".hostrow", { hasText: "fail" }).first();
    await farm.click();
    await browser.shot(page, "demo");
    await page.context().close();
    browser.check();
  });

  test("a card's loaded snapshots filter, select and verify; a failed load says so", async () => {
    const page = await browser.page();
    await page.goto(demo.url + "/");
    await rowOf(page, "demo-mail").click();
    const card = page.locator(".panel.on .arch-group[data-repo=maildirs]");
    assert.equal(await card.locator(".snap-row").count(), 0);
    // Unticking "restorable" on the folded card unfolds it with only the corrupted rows shown.
    await card.locator(".sf-restoreable input").uncheck();
    await card.locator(".snap-row:not([hidden])").first().waitFor();
    assert.equal(await card.locator(".snap-row").count(), 8);
    const shown = card.locator(".snap-row:not([hidden])");
    assert.equal(await shown.count(), 3);
    assert.deepEqual(await shown.evaluateAll((rows) => rows.map((r) => r.dataset.status)),
      ["corrupted", "corrupted", "corrupted"]);
    await card.locator(".sel-all").check();
    const ticked = await card.locator(".snap-cb:checked").evaluateAll((b) => b.map((x) => x.dataset.snap));
    assert.deepEqual(ticked, await shown.locator(".snap-cb").evaluateAll((b) => b.map((x) => x.dataset.snap)));
    const first = shown.locator(".snap-cb").first();
    await first.uncheck();
    assert.equal(await card.locator(".sel-all").isChecked(), false);
    await first.check();
    assert.equal(await card.locator(".sel-all").isChecked(), true);
    await browser.shot(page, "snapshots");
    // Verify sends exactly the ticked rows.
    let sent = null;
    await page.route("**/host/demo-mail/verify", async (route) => {
      sent = route.request().postDataJSON();
      await route.fulfill({ status: 200, contentType: "application/json", body: "{}" });
    });
    await card.locator(".verify").click();
    await waitFor(() => sent !== null, 10000, "the verify request");
    assert.deepEqual(sent, { repo: "maildirs", snapshots: await card.locator(".snap-cb:checked")
      .evaluateAll((b) => b.map((x) => x.dataset.snap)) });
    assert.equal(sent.snapshots.length, 3);

    const other = page.locator(".panel.on .arch-group[data-repo=mail-config]");
    await page.route("**/snapshots?*", (route) => route.fulfill({ status: 500, body: "server error" }));
    await other.locator(".fold").click();
    await other.locator(".snap-err").waitFor();
    assert.match(await other.locator(".snap-box").textContent(), /^Couldn't load the snapshots/);
    assert.equal(await other.locator(".snap-row").count(), 0);
    await page.context().close();
    browser.check([/status of 500/]);
  });
});
