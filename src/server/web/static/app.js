// Ambervane dashboard script: host selection, filters, folding, Check now and Verify with live
// progress, the dialogs, and the view kept across reloads. Plain script, no libraries. The
// page holds no inline handlers (the Content-Security-Policy forbids them): elements name
// their function in data-act (click), data-change or data-input, and carry their values in
// other data-* attributes.
"use strict";

var $ = function (sel, root) { return (root || document).querySelector(sel); };
var $$ = function (sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); };

function esc(s) {
  return String(s == null ? "" : s).replace(/&/g, "&amp;").replace(/</g, "&lt;")
    .replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}
function panel(i) { return document.getElementById("panel-" + i); }
function shownPanel() { return $(".panel.on"); }
function hostOf(i) { var p = panel(i); return p ? p.dataset.host : ""; }
function hostURL(name, tail) { return "/host/" + encodeURIComponent(name) + tail; }
function post(url, body) {
  var opts = { method: "POST", credentials: "same-origin", redirect: "manual", headers: {} };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  return fetch(url, opts);
}
// A 303 answer (Check now) is success: the script does not follow it to the overview.
function okAnswer(r) { return r.ok || r.type === "opaqueredirect" || r.status === 303; }
function getJSON(url) {
  return fetch(url, { credentials: "same-origin", headers: { Accept: "application/json" } })
    .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); });
}
function errorText(r, fallback) {
  return r.json().then(function (j) { return (j && j.error) || fallback; },
    function () { return fallback; });
}

// ---- host list and selection ----

function countHosts() {
  var counts = { all: 0 };
  $$(".hostrow").forEach(function (row) {
    counts.all++;
    counts[row.dataset.status] = (counts[row.dataset.status] || 0) + 1;
  });
  $$(".hf-n").forEach(function (n) { n.textContent = counts[n.dataset.n] || 0; });
}

var activity = null;  // the one activity watcher: {host, timer, stopped}

function selectHost(i) {
  i = String(i);
  $$(".panel").forEach(function (p) { p.classList.toggle("on", p.dataset.idx === i); });
  $$(".hostrow").forEach(function (r) { r.classList.toggle("sel", r.dataset.idx === i); });
  var name = hostOf(i);
  try { sessionStorage.setItem("selHost", name); } catch (e) { }
  watchActivity(i);
}

function filterHosts() {
  var ticked = {};
  var boxes = $$(".host-filter input[data-st]");
  var all = true;
  boxes.forEach(function (b) { if (b.checked) ticked[b.dataset.st] = true; else all = false; });
  $(".hf-all").setAttribute("aria-pressed", all ? "true" : "false");
  var known = {};
  boxes.forEach(function (b) { known[b.dataset.st] = true; });
  var q = ($("#host-q").value || "").trim().toLowerCase();
  $$(".hostrow").forEach(function (row) {
    var st = row.dataset.status;
    var show = (!known[st] || ticked[st]) &&
      (q === "" || row.dataset.name.toLowerCase().indexOf(q) >= 0);
    row.hidden = !show;
  });
}

function showAllHosts() {
  $$(".host-filter input[data-st]").forEach(function (b) { b.checked = true; });
  $("#host-q").value = "";
  filterHosts();
}

// ---- keeping the view across reloads ----

function reloadKeepingView() {
  var p = shownPanel();
  if (p) {
    var list = $(".arch-scroll", p);
    var open = $$(".arch-group.open", p).map(function (g) { return g.dataset.repo; });
    try {
      sessionStorage.setItem("selHost", p.dataset.host);
      sessionStorage.setItem("keepView", JSON.stringify({
        host: p.dataset.host, open: open, scroll: list ? list.scrollTop : 0 }));
    } catch (e) { }
  }
  location.reload();
}

function restoreView() {
  var raw = null;
  try { raw = sessionStorage.getItem("keepView"); sessionStorage.removeItem("keepView"); } catch (e) { }
  if (!raw) return;
  var view;
  try { view = JSON.parse(raw); } catch (e) { return; }
  var p = shownPanel();
  if (!p || !view || p.dataset.host !== view.host) return;
  $$(".arch-group", p).forEach(function (g) {
    if ((view.open || []).indexOf(g.dataset.repo) >= 0 && $(".snap-box", g)) {
      setOpen(g, true);
      loadSnaps(g);
    }
  });
  var list = $(".arch-scroll", p);
  if (list) list.scrollTop = view.scroll || 0;
}

// ---- snapshot lists ----
// The page carries each card's counts only; its snapshot rows are fetched (as HTML the server
// rendered and escaped) the first time the card is unfolded, and kept until the page reloads.

function groupOf(el) { return el.closest(".arch-group"); }
function isLoaded(g) { return g.dataset.loaded === "1"; }

function setOpen(g, open) {
  g.classList.toggle("open", open);
  $(".fold", g).textContent = open ? "Hide ▴" : "Show snapshots ▾";
}

function snapMessage(box, text, error) {
  var p = document.createElement("p");
  p.className = "snap-msg" + (error ? " snap-err" : "");
  p.textContent = text;
  box.replaceChildren(p);
}

// Resolves true once the card's rows are in its box, false when they could not be fetched
// (the box then says so; the next unfolding tries again).
function loadSnaps(g) {
  if (isLoaded(g)) return Promise.resolve(true);
  if (g.loading) return g.loading;
  var box = $(".snap-box", g);
  var host = g.closest(".panel").dataset.host;
  snapMessage(box, "Loading snapshots…", false);
  g.loading = fetch(hostURL(host, "/snapshots?repo=" + encodeURIComponent(g.dataset.repo)),
    { credentials: "same-origin", redirect: "manual" })
    .then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
      return r.text();
    }).then(function (html) {
      box.innerHTML = html;
      g.dataset.loaded = "1";
      applyFilter(g);
      syncSelectAll(box);
      return true;
    }).catch(function () {
      snapMessage(box, "Couldn't load the snapshots — fold and unfold the card to try again.", true);
      return false;
    }).finally(function () { g.loading = null; });
  return g.loading;
}

function tickedStatuses(g) {
  var boxes = $$(".snap-filter input[data-st]", g);
  if (!boxes.length) return null;  // a single class: no filter
  var ticked = {};
  boxes.forEach(function (b) { if (b.checked) ticked[b.dataset.st] = true; });
  return ticked;
}

// Shows the loaded rows whose status is ticked and unticks the hidden ones (Verify takes only
// what is shown); the number of rows left.
function applyFilter(g) {
  var ticked = tickedStatuses(g), left = 0;
  $$(".snap-row", g).forEach(function (row) {
    var show = !ticked || !!ticked[row.dataset.status];
    row.hidden = !show;
    if (!show) $(".snap-cb", row).checked = false;
    else left++;
  });
  return left;
}

// Before the rows are loaded: how many the ticked statuses would show, from the counts.
function tickedCount(g) {
  return $$(".snap-filter input[data-st]", g).reduce(function (n, b) {
    return n + (b.checked ? parseInt(b.dataset.n, 10) || 0 : 0);
  }, 0);
}

function filterRepo(el) {
  var g = groupOf(el);
  var left = isLoaded(g) ? applyFilter(g) : tickedCount(g);
  setOpen(g, left > 0);
  if (left > 0) loadSnaps(g);
  syncSelectAll(el);
}

function toggleSnaps(el) {
  var g = groupOf(el);
  var open = !g.classList.contains("open");
  setOpen(g, open);
  if (open) {
    loadSnaps(g);
  } else {
    var bar = $(".verify-strip .bar", g);
    if (bar && bar.hidden) $(".verify-strip .msg", g).textContent = "";
  }
}

function foldAll(el) {
  var fold = el.dataset.fold === "1";
  $$(".arch-group", panel(el.dataset.idx)).forEach(function (g) {
    if (!$(".snap-box", g)) return;
    setOpen(g, !fold);
    if (!fold) loadSnaps(g);
  });
}

function visibleBoxes(g) {
  return $$(".snap-row", g).filter(function (r) { return !r.hidden; })
    .map(function (r) { return $(".snap-cb", r); });
}

// On a card whose rows are not loaded yet, select-all unfolds it and ticks the rows on arrival.
function toggleSelectAll(el) {
  var g = groupOf(el);
  if (isLoaded(g)) {
    visibleBoxes(g).forEach(function (b) { b.checked = el.checked; });
    return;
  }
  if (!el.checked) return;
  setOpen(g, true);
  loadSnaps(g).then(function (ok) {
    if (!ok) { el.checked = false; return; }
    visibleBoxes(g).forEach(function (b) { b.checked = el.checked; });
    syncSelectAll(el);
  });
}

function syncSelectAll(el) {
  var g = groupOf(el);
  var boxes = visibleBoxes(g);
  $(".sel-all", g).checked = boxes.length > 0 && boxes.every(function (b) { return b.checked; });
}

// ---- buttons that turn into Cancel ----

function asCancel(btn, on, tip) {
  var lbl = $(".lbl", btn);
  if (on) {
    if (!btn.classList.contains("is-cancel")) {
      btn.style.minWidth = btn.offsetWidth + "px";
      btn.dataset.label = lbl.textContent;
      btn.dataset.tip = btn.title || "";
      btn.classList.add("is-cancel");
    }
    lbl.textContent = "Cancel";
    btn.disabled = false;
    btn.title = tip;
  } else if (btn.classList.contains("is-cancel")) {
    btn.classList.remove("is-cancel");
    lbl.textContent = btn.dataset.label;
    btn.title = btn.dataset.tip;
    btn.style.minWidth = "";
    delete btn.dataset.cancelling;
  }
}

function setPanelBusy(i, busy) {
  var p = panel(i);
  if (busy) p.dataset.manual = "1"; else delete p.dataset.manual;
  var idle = p.dataset.status === "idle";
  var check = document.getElementById("checknow-" + i);
  if (!check.classList.contains("is-cancel")) check.disabled = busy || idle;
  $$(".verify", p).forEach(function (b) {
    if (!b.classList.contains("is-cancel")) b.disabled = busy || idle;
  });
}

function strip(i) {
  return { bar: document.getElementById("checkbar-" + i), msg: document.getElementById("checkmsg-" + i),
    label: document.getElementById("checklabel-" + i) };
}
function showBar(s, state) {
  s.bar.hidden = false;
  s.bar.classList.toggle("indet", state === "indet");
  s.bar.classList.toggle("done", state === "done");
}
function clearStrip(s) {
  s.bar.hidden = true;
  s.bar.classList.remove("indet", "done");
  s.msg.textContent = "";
  s.label.textContent = "";
}
function secondsSince(t) { return Math.max(0, Math.floor((Date.now() - t) / 1000)); }

// ---- Check now ----

function checkNow(el) {
  var i = el.dataset.idx;
  var btn = document.getElementById("checknow-" + i);
  if (btn.classList.contains("is-cancel")) return cancelCheck(i);
  var s = strip(i);
  setPanelBusy(i, true);
  s.msg.textContent = "Queuing…";
  post(hostURL(hostOf(i), "/restore-test")).then(function (r) {
    if (!okAnswer(r)) throw new Error("HTTP " + r.status);
    asCancel(btn, true, "Stop this check — what was already checked keeps its result");
    watchCheck(i);
  }).catch(function () {
    setPanelBusy(i, false);
    s.msg.textContent = "Couldn't queue the check — try again.";
  });
}

function cancelCheck(i) {
  var btn = document.getElementById("checknow-" + i);
  var s = strip(i);
  btn.disabled = true;
  btn.dataset.cancelling = "1";
  s.msg.textContent = "Stopping…";
  post(hostURL(hostOf(i), "/check/cancel")).then(function (r) {
    if (!r.ok) throw new Error("HTTP " + r.status);
  }).catch(function () {
    btn.disabled = false;
    delete btn.dataset.cancelling;
    s.msg.textContent = "Couldn't cancel — try again.";
  });
}

function endManual(i) {
  var btn = document.getElementById("checknow-" + i);
  asCancel(btn, false);
  setPanelBusy(i, false);
}

function watchCheck(i) {
  var s = strip(i), btn = document.getElementById("checknow-" + i);
  var host = hostOf(i);
  var asked = Date.now(), started = 0, polls = 0;
  showBar(s, "indet");
  s.label.textContent = "";
  function next(delay) { setTimeout(poll, delay); }
  function poll() {
    if (++polls > 600) return;
    getJSON(hostURL(host, "/progress")).then(function (p) {
      var cancelling = btn.dataset.cancelling === "1";
      if (p.active) {
        if (!started) started = Date.now();
        showBar(s, "indet");
        s.msg.textContent = (cancelling ? "Stopping · " : "Checking · ") + secondsSince(started) + "s";
        s.label.textContent = p.label || "";
      } else if (p.cancelled && (started || cancelling)) {
        s.msg.textContent = (p.label || "Cancelled") + ".";
        setTimeout(reloadKeepingView, 2000);
        return;
      } else if (started || p.label) {
        var secs = started ? secondsSince(started) : 0;
        clearStrip(s);
        endManual(i);
        showCheckModal(host, secs, p.label || "");
        return;
      } else {
        showBar(s, "indet");
        if (!cancelling) s.msg.textContent = "Queued — waiting for agent… " + secondsSince(asked) + "s";
      }
      if (polls > 400) {
        endManual(i);
        s.bar.hidden = true;
        s.msg.textContent = started ? "Still running — refresh later to see results."
          : "Agent still busy — press Check now again shortly.";
        return;
      }
      next(1200);
    }).catch(function () { next(2000); });
  }
  poll();
}

function showCheckModal(host, secs, label) {
  var m = document.getElementById("check-modal");
  $("#check-modal-title").textContent = "Check finished — " + host + " · " + secs + "s";
  var body = $("#check-modal-body");
  body.textContent = "Loading result…";
  openModal(m);
  var words = { proven: "OK", unproven: "Not proven yet", warn: "Warning", fail: "Failed",
    idle: "No signal" };
  getJSON(hostURL(host, "/summary")).then(function (list) {
    if (!list || !list.length) { body.textContent = label || "Done — no issues reported."; return; }
    body.innerHTML = list.map(function (r) {
      var html = '<div class="sum-repo"><div><b>' + esc(r.name) + "</b> — " +
        '<span class="sum-' + esc(r.status) + '">' + esc(words[r.status] || r.status) + "</span>" +
        (r.stale ? ' <span class="tag tag-stale">stale</span>' : "") + "</div>";
      if (r.detail) html += '<div class="sum-detail">' + esc(r.detail) + "</div>";
      if (r.lock) {
        var free = r.lock.indexOf("no repository lock") === 0;
        html += '<div class="sum-lock' + (free ? "" : " locked") + '">' + (free ? "🔓 " : "🔒 ") +
          esc(r.lock) + "</div>";
      }
      html += '<div class="sum-line">' + esc(r.snapshots || 0) + " snapshots · " + esc(r.size || "—") +
        " · last backup " + esc(r.last_backup || "—") + "</div></div>";
      return html;
    }).join("");
  }).catch(function () { body.textContent = label || "Done — no issues reported."; });
}

function closeCheckModal() {
  closeModal();
  reloadKeepingView();
}

// ---- activity watcher: scheduled runs of the selected host ----

function elapsed(since) {
  var t = Date.parse(since || "");
  if (isNaN(t)) return "just started";
  var m = Math.floor((Date.now() - t) / 60000);
  if (m < 1) return "just started";
  if (m < 60) return m + " min";
  return Math.floor(m / 60) + " h " + (m % 60) + " min";
}

function watchActivity(i) {
  if (activity) { activity.stopped = true; clearTimeout(activity.timer); }
  var p = panel(i);
  if (!p) return;
  var me = { stopped: false, timer: 0, seen: false };
  activity = me;
  var host = p.dataset.host, s = strip(i), btn = document.getElementById("checknow-" + i);
  function next(ms) { if (!me.stopped) me.timer = setTimeout(poll, ms); }
  function poll() {
    if (me.stopped) return;
    if (p.dataset.manual === "1") return next(15000);
    getJSON(hostURL(host, "/progress")).then(function (pr) {
      if (me.stopped || p.dataset.manual === "1") return next(15000);
      if (pr.active && pr.scheduled && p.dataset.status !== "idle") {
        me.seen = true;
        showBar(s, "indet");
        s.msg.textContent = (btn.dataset.cancelling === "1" ? "Stopping · " : "Scheduled check · ") + elapsed(pr.since);
        s.label.textContent = pr.label || "";
        asCancel(btn, true, "Stop this scheduled check — what was already checked keeps its result");
        if (btn.dataset.cancelling === "1") btn.disabled = true;
        $$(".verify", p).forEach(function (b) { b.disabled = true; });
        return next(5000);
      }
      if (me.seen) return reloadKeepingView();
      next(15000);
    }).catch(function () { next(30000); });
  }
  poll();
}

// ---- Verify selected ----

function verifySelected(el) {
  var g = groupOf(el);
  var i = el.dataset.idx;
  var host = hostOf(i);
  var msg = $(".verify-strip .msg", g);
  if (el.classList.contains("is-cancel")) {
    msg.textContent = "Stopping…";
    post(hostURL(host, "/verify/cancel")).then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
    }).catch(function () { msg.textContent = "Couldn't cancel — try again."; });
    return;
  }
  var byRepo = {}, count = 0;
  $$(".snap-cb", g).forEach(function (b) {
    if (!b.checked) return;
    (byRepo[b.dataset.repo] = byRepo[b.dataset.repo] || []).push(b.dataset.snap);
    count++;
  });
  if (!count) { msg.textContent = "Select at least one snapshot first."; return; }
  setPanelBusy(i, true);
  msg.textContent = "Queuing…";
  var repos = Object.keys(byRepo);
  Promise.all(repos.map(function (repo) {
    return post(hostURL(host, "/verify"), { repo: repo, snapshots: byRepo[repo] })
      .then(function (r) { return r.ok; }, function () { return false; });
  })).then(function (oks) {
    if (oks.indexOf(false) >= 0) {
      setPanelBusy(i, false);
      msg.textContent = "Some requests failed — try again.";
      return;
    }
    asCancel(el, true, "Stop this verify — snapshots already checked keep their result");
    pollProgress(i, g, el, count);
  });
}

function pollProgress(i, g, btn, queued) {
  var host = hostOf(i);
  var bar = $(".verify-strip .bar", g), msg = $(".verify-strip .msg", g), label = $(".verify-strip .plabel", g);
  var started = Date.now(), seen = false, polls = 0;
  bar.hidden = false;
  bar.classList.add("indet");
  function next(ms) { setTimeout(poll, ms); }
  function poll() {
    if (++polls > 200) {
      asCancel(btn, false);
      setPanelBusy(i, false);
      bar.hidden = true;
      msg.textContent = "Still running — refresh later to see results.";
      return;
    }
    getJSON(hostURL(host, "/progress")).then(function (p) {
      if (p.active) {
        seen = true;
        bar.classList.add("indet");
        msg.textContent = "Verifying · " + secondsSince(started) + "s";
        label.textContent = p.total > 0 ? "snapshot " + Math.min((p.done || 0) + 1, p.total) + " of " + p.total
          : "calculating…";
        return next(1200);
      }
      if (seen || p.cancelled) {
        if (p.cancelled) {
          msg.textContent = (p.label || "Cancelled") + ".";
        } else {
          bar.classList.remove("indet");
          bar.classList.add("done");
          msg.textContent = "Finish ✓ — " + (p.done || queued) + " verified";
        }
        label.textContent = "";
        setTimeout(reloadKeepingView, 2000);
        return;
      }
      next(1200);
    }).catch(function () { next(2000); });
  }
  poll();
}

// ---- dialogs ----

var openedModal = null;
function openModal(m) { m.hidden = false; openedModal = m; }
function closeModal() {
  $$(".modal").forEach(function (m) { m.hidden = true; });
  openedModal = null;
}

function openTips() {
  var m = document.getElementById("tips-modal");
  if (!m) { location.href = "/"; return; }
  openModal(m);
}

var addHostResult = false;
function openAddHost() {
  if (addHostResult) { location.reload(); return; }
  $("#ah-err").hidden = true;
  openModal(document.getElementById("add-modal"));
  $("#ah-name").focus();
}

function submitAddHost() {
  var err = $("#ah-err");
  var body = { name: $("#ah-name").value.trim(), repo: $("#ah-repo").value.trim(),
    password_file: $("#ah-pw").value.trim() };
  post("/api/v1/hosts", body).then(function (r) {
    if (!r.ok) return errorText(r, "Could not add host.").then(function (t) { throw { shown: t }; });
    return r.json();
  }).then(function (res) {
    addHostResult = true;
    var box = $("#ah-body");
    box.innerHTML =
      '<p>Log in to <b class="ah-host"></b> over ssh and run this command:</p>' +
      '<pre class="cmd" id="ah-install"></pre>' +
      '<div class="btn-row"><button type="button" class="btn" data-act="reloadPage">Done</button>' +
      '<button type="button" class="btn primary" id="ah-copy" data-act="copyInstall">Copy command</button></div>' +
      '<p class="hint">The command holds this host\'s token and is shown only once. The host shows as “No signal” ' +
      "until its agent first reports (about a minute). The host needs Linux (amd64/arm64), curl and restic.</p>" +
      "<details><summary>Install by hand instead</summary>" +
      '<pre class="cmd" id="ah-config"></pre>' +
      "<p class=\"hint\">Save it as agent.yaml next to the agent program and run <code>sudo ./ambervane-agent --config agent.yaml</code>.</p>" +
      '<button type="button" class="lbtn" data-act="downloadCfg">Download agent.yaml</button></details>';
    $(".ah-host", box).textContent = res.host;
    $("#ah-install").textContent = res.install;
    $("#ah-config").textContent = res.config;
    box.dataset.host = res.host;
  }).catch(function (e) {
    err.textContent = e && e.shown ? e.shown : "Network error.";
    err.hidden = false;
  });
}

function copyInstall() {
  var text = $("#ah-install").textContent, btn = $("#ah-copy");
  function done(ok) { btn.textContent = ok ? "Copied" : "Press Ctrl+C"; }
  if (window.isSecureContext && navigator.clipboard) {
    navigator.clipboard.writeText(text).then(function () { done(true); }, function () { done(false); });
    return;
  }
  var range = document.createRange();
  range.selectNodeContents($("#ah-install"));
  var sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  var ok = false;
  try { ok = document.execCommand("copy"); } catch (e) { }
  done(ok);
}

function downloadCfg() {
  var text = $("#ah-config").textContent;
  var a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([text], { type: "text/yaml" }));
  a.download = $("#ah-body").dataset.host + "-agent.yaml";
  document.body.appendChild(a);
  a.click();
  setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

function confirmDeleteSelected() {
  var p = shownPanel();
  if (!p) return;
  var name = $(".panel-name", p).textContent;
  $("#del-text").textContent = "Remove host “" + name + "” from monitoring?";
  document.getElementById("del-modal").dataset.host = name;
  openModal(document.getElementById("del-modal"));
}

function deleteSelected() {
  var name = document.getElementById("del-modal").dataset.host;
  post(hostURL(name, "/delete")).then(function (r) {
    if (r.ok) { closeModal(); location.reload(); return; }
    return errorText(r, "Could not remove host.").then(function (t) { alert(t); });
  }).catch(function () { alert("Network error."); });
}

function openSettings() {
  var p = shownPanel();
  if (!p) return;
  var d = p.dataset;
  function val(v, dflt) { return v === undefined || v === "" ? dflt : v; }
  $("#set-title").textContent = "Host settings — " + d.host;
  $("#set-poll").value = val(d.poll, "900");
  $("#set-recheckdays").value = val(d.recheckdays, "7");
  $("#set-coverage").value = val(d.coverage, "2");
  $("#set-starttime").value = val(d.starttime, "02:00");
  $("#set-fresh").value = val(d.fresh, "-1");
  $("#set-restorepath").value = val(d.restorepath, "");
  $("#set-required").value = val(d.required, "");
  $("#set-integrity").checked = d.integrity === "true";
  $("#set-restore").checked = d.restore === "true";
  $("#set-autoupdate").checked = d.autoupdate !== "false";
  var subset = parseInt(d.readdataSubset, 10) || 0;
  if (d.readdata !== "true") $("#set-rd-off").checked = true;
  else if (subset >= 2) {
    $("#set-rd-subset").checked = true;
    var nights = $("#set-rd-nights");
    if (!$$("option", nights).some(function (o) { return o.value === String(subset); })) {
      var o = document.createElement("option");
      o.textContent = String(subset);
      nights.appendChild(o);
    }
    nights.value = String(subset);
  } else $("#set-rd-full").checked = true;
  $("#set-rd-cloud-repo").textContent = d.cloud || "";
  $("#set-err").hidden = true;
  syncReadData();
  syncRestorePath();
  openModal(document.getElementById("set-modal"));
}

function readDataMode() {
  var r = $('input[name="set-readdata-mode"]:checked');
  return r ? r.value : "off";
}

function syncReadData() {
  var mode = readDataMode(), p = shownPanel();
  $("#set-rd-nights").disabled = mode !== "subset";
  $("#set-rd-cloud").hidden = !(p && p.dataset.cloud) || mode === "off";
}

function syncRestorePath() { $("#set-restorepath").disabled = !$("#set-restore").checked; }

function submitSettings() {
  var p = shownPanel(), err = $("#set-err");
  function int(v) { var n = parseInt(v, 10); return isNaN(n) || n < 0 ? 0 : n; }
  var mode = readDataMode();
  var fresh = parseInt($("#set-fresh").value, 10);
  var body = {
    poll_sec: parseInt($("#set-poll").value, 10) || 0,
    recheck_days: int($("#set-recheckdays").value),
    coverage: int($("#set-coverage").value),
    start_time: $("#set-starttime").value || "02:00",
    integrity: $("#set-integrity").checked,
    readdata: mode !== "off",
    readdata_subset: mode === "subset" ? Math.max(2, int($("#set-rd-nights").value)) : 0,
    restore: $("#set-restore").checked,
    fresh_hours: isNaN(fresh) ? 0 : fresh,
    restore_path: $("#set-restorepath").value,
    required_paths: $("#set-required").value,
    auto_update: $("#set-autoupdate").checked
  };
  post(hostURL(p.dataset.host, "/settings"), body).then(function (r) {
    if (!r.ok) return errorText(r, "Could not save settings.").then(function (t) { throw { shown: t }; });
    var d = p.dataset;
    d.poll = body.poll_sec; d.recheckdays = body.recheck_days; d.coverage = body.coverage;
    d.starttime = body.start_time; d.integrity = body.integrity; d.readdata = body.readdata;
    d.readdataSubset = body.readdata_subset; d.restore = body.restore; d.fresh = body.fresh_hours;
    d.restorepath = body.restore_path; d.required = body.required_paths; d.autoupdate = body.auto_update;
    closeModal();
    reloadKeepingView();
  }).catch(function (e) {
    err.textContent = e && e.shown ? e.shown : "Network error.";
    err.hidden = false;
  });
}

// ---- notes and navigation ----

function inlineCode(text) {
  var parts = String(text).split("`"), out = "";
  parts.forEach(function (part, k) {
    if (k % 2 === 1 && k < parts.length - 1) out += "<code>" + esc(part) + "</code>";
    else if (k % 2 === 1) out += "`" + esc(part);
    else out += esc(part);
  });
  return out;
}

function openNote(el) {
  var title = $("#note-title");
  title.innerHTML = '<b class="note-' + esc(el.dataset.level) + '">' + esc(el.dataset.icon) + "</b> " +
    esc(el.dataset.text);
  var html = "", inList = false;
  String(el.dataset.detail || "").split("\n").forEach(function (line) {
    if (/^• /.test(line)) {
      if (!inList) { html += "<ul>"; inList = true; }
      html += "<li>" + inlineCode(line.slice(2)) + "</li>";
      return;
    }
    if (inList) { html += "</ul>"; inList = false; }
    if (line.trim() === "") return;
    if (["What happened", "Why it matters", "What to do", "Last errors"].indexOf(line.trim()) >= 0) {
      html += "<h3>" + esc(line.trim()) + "</h3>";
    } else {
      html += "<p>" + inlineCode(line) + "</p>";
    }
  });
  if (inList) html += "</ul>";
  $("#note-body").innerHTML = html;
  openModal(document.getElementById("note-modal"));
}

function goRepo(el) {
  var p = panel(el.dataset.idx), name = el.dataset.repo;
  var card = $$(".arch-group", p).filter(function (g) { return g.dataset.repo === name; })[0];
  var list = $(".arch-scroll", p);
  if (!card || !list) return;
  list.scrollTo({ top: card.offsetTop - list.offsetTop - 8, behavior: "smooth" });
  card.classList.remove("flash");
  void card.offsetWidth;
  card.classList.add("flash");
}

function positionPop(info) {
  var pop = $(".pop", info);
  if (!pop) return;
  var r = info.getBoundingClientRect();
  pop.style.position = "fixed";
  var w = pop.offsetWidth, h = pop.offsetHeight;
  var left = Math.min(Math.max(8, r.right - w), window.innerWidth - w - 8);
  var top = r.bottom + 10;
  if (top + h > window.innerHeight - 8) top = Math.max(8, r.top - 10 - h);
  pop.style.left = left + "px";
  pop.style.top = top + "px";
}

// ---- wiring ----

var actions = {
  selectHost: function (el) { selectHost(el.dataset.idx); },
  showAllHosts: showAllHosts, toggleSnaps: toggleSnaps, foldAll: foldAll, checkNow: checkNow,
  verifySelected: verifySelected, openTips: openTips, openAddHost: openAddHost,
  submitAddHost: submitAddHost, copyInstall: copyInstall, downloadCfg: downloadCfg,
  confirmDeleteSelected: confirmDeleteSelected, deleteSelected: deleteSelected,
  openSettings: openSettings, submitSettings: submitSettings, openNote: openNote, goRepo: goRepo,
  closeModal: closeModal, closeCheckModal: closeCheckModal,
  reloadPage: function () { location.reload(); }
};
var changes = {
  filterHosts: filterHosts, filterRepo: filterRepo, toggleSelectAll: toggleSelectAll,
  syncSelectAll: syncSelectAll, syncReadData: syncReadData, syncRestorePath: syncRestorePath
};

document.addEventListener("click", function (e) {
  var el = e.target.closest("[data-act]");
  if (el && actions[el.dataset.act]) { actions[el.dataset.act](el, e); return; }
  if (e.target.classList && e.target.classList.contains("modal")) {
    if (e.target.id === "check-modal") closeCheckModal(); else closeModal();
  }
});
document.addEventListener("change", function (e) {
  var el = e.target.closest("[data-change]");
  if (el && changes[el.dataset.change]) changes[el.dataset.change](el, e);
});
document.addEventListener("input", function (e) {
  var el = e.target.closest("[data-input]");
  if (el && changes[el.dataset.input]) changes[el.dataset.input](el, e);
});
document.addEventListener("keydown", function (e) {
  if (e.key === "Escape" && openedModal) closeModal();
});
["mouseover", "focusin"].forEach(function (kind) {
  document.addEventListener(kind, function (e) {
    var info = e.target.closest && e.target.closest(".info");
    if (info) positionPop(info);
  });
});

function start() {
  if (!document.getElementById("host-list")) return;
  countHosts();
  var wanted = null;
  try { wanted = sessionStorage.getItem("selHost"); } catch (e) { }
  var target = wanted ? $$(".panel").filter(function (p) { return p.dataset.host === wanted; })[0] : null;
  if (target) selectHost(target.dataset.idx);
  else if (!wanted && shownPanel()) watchActivity(shownPanel().dataset.idx);
  restoreView();
}
start();
