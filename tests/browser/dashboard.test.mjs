// The dashboard as an operator uses it, in headless Chromium against the real server and a
// database the real agent filled from the demo repositories. Screenshots of the overview, a
// host panel and the demo mode land in build*/browser-screenshots/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Browser, Fleet, HOSTILE, waitFor } from "./harness.mjs";

const PASSWORD = "correct horse battery";
const HOST = "shop-01";
const SEV = { idle: 4, fail: 3, warn: 2, proven: 1 };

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
    const card = panel.locator(".arch-group", { has: page.locator(".a-name", { hasText: "demo-proven" }) });
    await card.locator(".fold").click();
    assert.ok(await card.locator(".snap-box").isVisible());
    assert.equal(await card.locator(".fold").textContent(), "Hide ▴");
    const hostile = panel.locator(".arch-group .a-name", { hasText: HOSTILE[0] });
    assert.equal(await hostile.count(), 1);
    // Reload through the page's own path: the selected host and the open card come back.
    await Promise.all([page.waitForEvent("load"), page.evaluate(() => { reloadKeepingView(); })]);
    assert.equal(await page.locator(".panel.on .panel-name").textContent(), HOST);
    const again = page.locator(".panel.on .arch-group", { has: page.locator(".a-name", { hasText: "demo-proven" }) });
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
    assert.match(install, new RegExp("^curl -fsSL " + fleet.url + "/install/agent.sh \\| sudo sh -s -- \\S+ web-07$"));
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
    await page.goto(fleet.url + "/host/" + encodeURIComponent(HOSTILE[1]));
    assert.equal(await page.textContent("h1"), HOSTILE[1]);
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
});
