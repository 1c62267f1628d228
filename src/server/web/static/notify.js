/* The notifications page: live previews of the operator's own wording, the per-kind switches,
   and the form's posts (save, test messages, send the report now). Every text is set with
   textContent, never as HTML. */
(function () {
  "use strict";
  var form = document.getElementById("notify-form");
  var signs = { critical: "\uD83D\uDD34", fail: "\uD83D\uDFE0", warn: "\uD83D\uDFE1", ok: "\u2705" };
  var savedPlaceholder = "saved \u2014 leave empty to keep";

  // One left-to-right pass: text put in is never searched again.
  function fill(text, host, repo, detail) {
    var where = repo ? host + "/" + repo : host;
    return text.replace(/\{(host|repo|where|detail)\}/g, function (m, key) {
      return key === "host" ? host : key === "repo" ? repo : key === "where" ? where : detail;
    });
  }

  function isOwn(row) {
    var own = row.querySelector('input[type=radio][value="own"]');
    return own && own.checked;
  }

  function renderExample(row, area, box, fixed) {
    if (!area || !box) return;
    var d = row.dataset;
    var system = fixed ? d.sysFixed : d.sysProblem;
    var text = area.value.trim() ? area.value : system;
    var filled = fill(text.replace(/\r\n/g, "\n").trim(), d.sampleHost, d.sampleRepo,
                      fixed ? d.sampleFixed : d.sampleDetail);
    var cut = filled.indexOf("\n");
    var title = cut < 0 ? filled : filled.slice(0, cut);
    var rest = cut < 0 ? "" : filled.slice(cut + 1).trim();
    var sign = fixed ? signs.ok : (signs[d.severity] || "\u2022");
    var b = document.createElement("b");
    b.textContent = sign + " " + title.trim();
    box.replaceChildren(b);
    if (rest) box.appendChild(document.createTextNode(rest));
  }

  function renderRow(row) {
    renderExample(row, row.querySelector(".t-problem"), row.querySelector(".ex-problem"), false);
    renderExample(row, row.querySelector(".t-fixed"), row.querySelector(".ex-fixed"), true);
  }

  // The operator's text stays aside while the system text is shown, so switching back and
  // forth loses nothing.
  function modeChanged(row) {
    var own = isOwn(row);
    [["t-problem", "ownProblem", "sysProblem"], ["t-fixed", "ownFixed", "sysFixed"]].forEach(function (f) {
      var area = row.querySelector("." + f[0]);
      if (!area) return;
      if (own) {
        area.value = row.dataset[f[1]] || row.dataset[f[2]];
        area.readOnly = false;
      } else {
        if (!area.readOnly) row.dataset[f[1]] = area.value;
        area.value = row.dataset[f[2]];
        area.readOnly = true;
      }
    });
    var badge = row.querySelector(".badge");
    badge.textContent = own ? "Your text" : "System text";
    badge.classList.toggle("own", own);
    renderRow(row);
  }

  function sendChanged() {
    var on = 0;
    form.querySelectorAll(".kind").forEach(function (row) {
      var box = row.querySelector(".send-box");
      row.classList.toggle("off", !box.checked);
      if (box.checked) on++;
    });
    document.getElementById("send-on").textContent = String(on);
  }

  function notifyData() {
    var data = {};
    form.querySelectorAll("input[name], select[name], textarea[name]").forEach(function (el) {
      if (el.name.indexOf("mode-") === 0) return;
      if (el.type === "checkbox") data[el.name] = el.checked;
      else if (el.type === "number") data[el.name] = parseInt(el.value, 10) || 0;
      else data[el.name] = el.value;
    });
    data.messages = {};
    data.send = {};
    form.querySelectorAll(".kind").forEach(function (row) {
      var key = row.dataset.key, own = isOwn(row);
      var p = row.querySelector(".t-problem"), f = row.querySelector(".t-fixed");
      data.messages[key] = {
        custom: own,
        problem: own ? p.value : (row.dataset.ownProblem || ""),
        fixed: f ? (own ? f.value : (row.dataset.ownFixed || "")) : ""
      };
      data.send[key] = row.querySelector(".send-box").checked;
    });
    return data;
  }

  function post(btn) {
    var msg = btn.id === "save" ? document.getElementById("save-msg") : btn.parentElement.querySelector(".msg");
    var body = notifyData();
    if (btn.dataset.channel) body.channel = btn.dataset.channel;
    btn.disabled = true;
    msg.textContent = "Sending\u2026";
    fetch(btn.dataset.post, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body)
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) {
        if (!r.ok) { msg.textContent = (j && j.error) || "failed"; return; }
        msg.textContent = btn.dataset.ok;
        if (btn.id === "save") {
          ["smtp_pass", "tg_token"].forEach(function (name) {
            var el = form.elements[name];
            if (el.value) { el.value = ""; el.placeholder = savedPlaceholder; }
          });
        }
      });
    }).catch(function () {
      msg.textContent = "No answer from the server";
    }).then(function () { btn.disabled = false; });
  }

  form.addEventListener("submit", function (e) { e.preventDefault(); });
  form.addEventListener("click", function (e) {
    var t = e.target;
    if (t.closest("[data-post]")) { post(t.closest("[data-post]")); return; }
    if (t.classList.contains("edit-toggle")) {
      var body = t.closest(".kind").querySelector(".kind-body");
      body.hidden = !body.hidden;
      t.setAttribute("aria-expanded", String(!body.hidden));
    }
  });
  form.addEventListener("change", function (e) {
    var t = e.target;
    if (t.classList.contains("send-box")) sendChanged();
    else if (t.type === "radio" && t.name.indexOf("mode-") === 0) modeChanged(t.closest(".kind"));
  });
  form.addEventListener("input", function (e) {
    if (e.target.tagName === "TEXTAREA") renderRow(e.target.closest(".kind"));
  });
  form.querySelectorAll(".kind").forEach(renderRow);

  // Messages not delivered: send again or discard, then show the page as it is now.
  var outbox = document.getElementById("outbox");
  if (outbox) {
    outbox.addEventListener("click", function (e) {
      var btn = e.target.closest("[data-action]");
      if (!btn) return;
      var msg = outbox.querySelector(".msg");
      var ids = btn.dataset.ids.split(",").filter(Boolean).map(Number);
      btn.disabled = true;
      fetch("/notifications/outbox", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ action: btn.dataset.action, ids: ids })
      }).then(function (r) {
        if (r.ok) { location.reload(); return; }
        return r.json().catch(function () { return {}; }).then(function (j) {
          msg.textContent = (j && j.error) || "failed";
          btn.disabled = false;
        });
      }).catch(function () {
        msg.textContent = "No answer from the server";
        btn.disabled = false;
      });
    });
  }
})();
