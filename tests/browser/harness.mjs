// The browser tests' harness: the real ambervane-server on a loopback port with a database
// seeded by the real ambervane-agent on the demo restic repositories, and Debian's Chromium
// driven by playwright-core. Every page the tests open fails them on a Content-Security-Policy
// violation, a script error, a console error or a dialog (alert, confirm), so an injected
// script cannot go unnoticed.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const here = path.dirname(new URL(import.meta.url).pathname);
export const sourceDir = process.env.AMBERVANE_SOURCE_DIR || path.resolve(here, "../..");
export const binaryDir = process.env.AMBERVANE_BINARY_DIR || path.join(sourceDir, "build");
export const shotsDir = path.join(binaryDir, "browser-screenshots");
export const HOSTILE = ["<img src=x onerror=alert(1)>", "\"><svg onload=alert(1)>", "javascript:alert(1)"];

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls `ok` (sync or async) every 250 ms for at most `ms`.
export async function waitFor(ok, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await ok()) return;
    await sleep(250);
  }
  throw new Error("timed out waiting for " + what);
}

// A running server (and optionally its local agent) in a temporary directory.
export class Fleet {
  constructor({ password = "", demoHosts = false } = {}) {
    this.password = password;
    this.demoHosts = demoHosts;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "ambervane-browser-"));
    this.procs = [];
    this.logs = { server: "", agent: "" };
  }

  get db() { return path.join(this.dir, "ambervane.db"); }
  get url() { return "http://127.0.0.1:" + this.port; }

  sql(query) {
    return execFileSync("sqlite3", [this.db, query], { encoding: "utf8" }).trim();
  }

  async startServer() {
    this.port = await freePort();
    const lines = [
      `addr: "127.0.0.1:${this.port}"`,
      `db_path: "${this.db}"`,
      "plain_http: true",
      `demo_hosts: ${this.demoHosts}`,
    ];
    if (this.password) lines.push(`admin_password: "${this.password}"`);
    this.config = path.join(this.dir, "server.yaml");
    fs.writeFileSync(this.config, lines.join("\n") + "\n");
    const server = this.spawn("server", path.join(binaryDir, "ambervane-server"), ["-config", this.config]);
    await waitFor(async () => {
      if (server.exitCode !== null) throw new Error("the server ended:\n" + this.logs.server);
      try { return (await fetch(this.url + "/static/app.css")).ok; } catch { return false; }
    }, 60000, "the server to answer");
    return server;
  }

  spawn(name, program, args, env = process.env) {
    const child = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"], env });
    child.stderr.on("data", (d) => { this.logs[name] += d.toString(); });
    this.procs.push(child);
    return child;
  }

  // Enrols `host` as this machine's local agent on the demo repositories, plus a third
  // repository entry with a hostile name, and waits until both demo repositories have their
  // first restore tests in the database.
  async startAgent(host, extraRepos = []) {
    const demo = path.join(binaryDir, "browser-demo-repos");
    execFileSync(path.join(sourceDir, "scripts/demo-repos"), [demo], { stdio: "ignore" });
    let yaml = execFileSync(path.join(binaryDir, "ambervane-server"),
      ["-config", this.config, "-local-agent", host], { encoding: "utf8" });
    yaml += "repos:\n";
    const repos = [["demo-proven", "proven"], ["demo-cutoff", "cutoff"], ...extraRepos];
    for (const [name, dir] of repos) {
      yaml += `  - name: ${JSON.stringify(name)}\n    repo: "${demo}/${dir}"\n    password_file: "${demo}/password"\n`;
    }
    const agentYaml = path.join(this.dir, "agent.yaml");
    fs.writeFileSync(agentYaml, yaml, { mode: 0o600 });
    const q = host.replace(/'/g, "''");
    // A check now, as the quickstart asks: a new repository otherwise gets its restore test
    // only at its next deep pass.
    this.sql(`UPDATE host SET pending_restore_test = 1 WHERE name = '${q}'`);
    this.spawn("agent", path.join(binaryDir, "ambervane-agent"), ["-config", agentYaml],
      { ...process.env, PATH: this.resticGate() + ":" + process.env.PATH });
    // Generous: an ASan-built agent on a busy machine needs minutes for the first tests.
    await waitFor(() => Number(this.sql(
      `SELECT count(DISTINCT r.id) FROM repository r JOIN host h ON h.id = r.host_id
       JOIN check_result c ON c.repo_id = r.id AND c.kind = 'restore_test' WHERE h.name = '${q}'`)) >= repos.length,
    300000, "the agent's first restore tests");
  }

  // The agent finds restic through a directory whose "restic" runs the real one, except that
  // while holdRestic(true) is in force its snapshot reads ("ls", "dump") wait: a restore
  // then stays running until the agent stops it or the hold ends.
  resticGate() {
    const dir = path.join(this.dir, "bin");
    fs.mkdirSync(dir, { recursive: true });
    const real = execFileSync("sh", ["-c", "command -v restic"], { encoding: "utf8" }).trim();
    fs.writeFileSync(path.join(dir, "restic"), `#!/bin/sh
case " $* " in
  *" ls "*|*" dump "*) while [ -e "${this.holdFile}" ]; do sleep 0.2; done ;;
esac
exec "${real}" "$@"
`, { mode: 0o755 });
    return dir;
  }

  get holdFile() { return path.join(this.dir, "hold-restic"); }

  holdRestic(on) {
    if (on) fs.writeFileSync(this.holdFile, "");
    else fs.rmSync(this.holdFile, { force: true });
  }

  enroll(host) {
    execFileSync(path.join(binaryDir, "ambervane-server"), ["-config", this.config, "-enroll", host],
      { stdio: "ignore" });
  }

  async stop() {
    for (const p of this.procs.reverse()) {
      if (p.exitCode !== null) continue;
      const done = new Promise((r) => p.once("exit", r));
      p.kill("SIGTERM");
      await Promise.race([done, sleep(10000)]);
      if (p.exitCode === null) p.kill("SIGKILL");
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// One Chromium for a test file; every page watches for anything a script should not do.
export class Browser {
  async launch() {
    this.browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    });
    this.problems = [];
    fs.mkdirSync(shotsDir, { recursive: true });
  }

  async page(viewport = { width: 1440, height: 900 }) {
    const context = await this.browser.newContext({ viewport });
    const page = await context.newPage();
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        console.error("CSP violation: " + e.violatedDirective + " " + e.blockedURI);
      });
    });
    page.on("dialog", (d) => { this.problems.push("dialog: " + d.message()); d.dismiss().catch(() => {}); });
    page.on("pageerror", (e) => this.problems.push("page error: " + e.message));
    page.on("console", (m) => {
      if (m.type() === "error") this.problems.push("console error: " + m.text());
    });
    return page;
  }

  // Throws when any page saw something it must not. Each pattern in `expected` names one
  // message the test caused on purpose (the browser logs a refused request as a console
  // error); it must have been seen.
  check(expected = []) {
    for (const pattern of expected) {
      const i = this.problems.findIndex((p) => pattern.test(p));
      if (i < 0) throw new Error("expected a console message matching " + pattern);
      this.problems.splice(i, 1);
    }
    if (this.problems.length) {
      const all = this.problems.join("\n");
      this.problems = [];
      throw new Error(all);
    }
  }

  async shot(page, name) {
    await page.screenshot({ path: path.join(shotsDir, name + ".png") });
  }

  async close() { if (this.browser) await this.browser.close(); }
}
