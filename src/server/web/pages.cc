/*
 * Prepares the HTML templates once at load and renders them on request. Load puts the partials
 * into each page, hashes the inline scripts of the result, and parses it, so a broken template is
 * reported then and not at the first visit. The hashes of all pages go into one
 * Content-Security-Policy, which SetSecurityHeaders puts on a response. The remaining functions
 * turn status words, marked-up text and names into what pages and links can carry.
 */
#include "server/web/pages.h"

#include <set>

#include "common/crypto.h"
#include "server/http/router.h"

namespace ambervane::web {
namespace {

constexpr std::string_view kPartialMark = "<!--partial:";

// name → text of each block of partials.html.
std::map<std::string, std::string, std::less<>> SplitPartials(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  size_t at = text.find(kPartialMark);
  while (at != std::string_view::npos) {
    size_t name_start = at + kPartialMark.size();
    size_t name_end = text.find("-->", name_start);
    if (name_end == std::string_view::npos) break;
    size_t body_start = name_end + 3;
    // The line break after the mark belongs to the mark's line, so one is skipped; further blank
    // lines stay in the partial.
    if (body_start < text.size() && text[body_start] == '\n') ++body_start;
    size_t next = text.find(kPartialMark, body_start);
    // A count of npos takes the text up to its end, which is the case for the last block. If a
    // name occurs twice, the later block replaces the earlier one.
    out[std::string(text.substr(name_start, name_end - name_start))] = std::string(
        text.substr(body_start, next == std::string_view::npos ? next : next - body_start));
    at = next;
  }
  return out;
}

// The page with every "{{> name}}" replaced by its partial (partials may use partials).
common::Result<std::string> Expand(std::string_view page,
                                   const std::map<std::string, std::string, std::less<>>& partials,
                                   int depth = 0) {
  // The page is depth 0, so partials may nest four deep. The limit also stops a partial that
  // includes itself, which would otherwise recurse without end.
  if (depth > 4) return common::Fail("partials nest too deep");
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = page.find("{{>", pos);
    if (open == std::string_view::npos) break;
    size_t close = page.find("}}", open);
    if (close == std::string_view::npos) return common::Fail("unclosed partial tag");
    std::string_view name = page.substr(open + 3, close - open - 3);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    auto it = partials.find(name);
    if (it == partials.end()) return common::Fail("unknown partial " + std::string(name));
    auto inner = Expand(it->second, partials, depth + 1);
    if (!inner) return inner;
    out += page.substr(pos, open - pos);
    out += *inner;
    pos = close + 2;
  }
  out += page.substr(pos);
  return out;
}

}  // namespace

// Returns the CSP source of each inline script, separated by spaces; a page without any gives an
// empty string. It must get the page after its partials are in, since a browser hashes the script
// text exactly as served, white space included.
common::Result<std::string> inlineScriptHashes(std::string_view page) {
  std::string out;
  size_t pos = 0;
  while ((pos = page.find("<script", pos)) != std::string_view::npos) {
    size_t tag_end = page.find('>', pos);
    if (tag_end == std::string_view::npos) return common::Fail("unclosed script tag");
    std::string_view tag = page.substr(pos, tag_end - pos);
    size_t close = page.find("</script>", tag_end);
    if (close == std::string_view::npos) return common::Fail("script without end tag");
    std::string_view body = page.substr(tag_end + 1, close - tag_end - 1);
    // Rendering would replace such a value and so change the text after it was hashed, and the
    // browser would then refuse the script. Scripts with a src are held to the same rule.
    if (tag.find("{{") != std::string_view::npos || body.find("{{") != std::string_view::npos) {
      return common::Fail("a template value inside a script element");
    }
    // A script with a src is loaded by address, which 'self' in the policy covers for this
    // server's own files, so it needs no hash.
    if (tag.find(" src=") == std::string_view::npos) {
      common::Sha256Digest d = common::Sha256(body);
      if (!out.empty()) out += ' ';
      out += "'sha256-" +
             common::Base64Encode(
                 std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
             "'";
    }
    // Goes on at the end tag, so script text that itself contains an opening script tag is not
    // taken for another element.
    pos = close;
  }
  return out;
}

common::Result<std::unique_ptr<PageSet>> PageSet::Load(const common::EmbeddedFiles& files) {
  constexpr std::string_view kDir = "templates/";
  auto partials_file = common::FindEmbedded(files, "templates/partials.html");
  // Without a partials file the map is empty, and loading fails only if a page asks for a partial.
  auto partials = partials_file ? SplitPartials(*partials_file)
                                : std::map<std::string, std::string, std::less<>>{};
  auto set = std::make_unique<PageSet>();
  std::set<std::string> hashes;
  for (const auto& [path, text] : files) {
    if (!path.starts_with(kDir) || !path.ends_with(".html") || path == "templates/partials.html") {
      continue;
    }
    std::string name = path.substr(kDir.size());
    auto expanded = Expand(text, partials);
    if (!expanded) return common::Fail("template " + name + ": " + expanded.error().message());
    auto digests = inlineScriptHashes(*expanded);
    if (!digests) return common::Fail("template " + name + ": " + digests.error().message());
    // Splits the list at its spaces; Base64 has none. The set keeps a script shared by several
    // pages, such as one in a partial, to a single entry in the header.
    for (size_t at = 0; at < digests->size();) {
      size_t space = digests->find(' ', at);
      hashes.insert(digests->substr(at, space == std::string::npos ? space : space - at));
      at = space == std::string::npos ? digests->size() : space + 1;
    }
    auto tmpl = std::make_unique<mustache::mustache>(*expanded);
    if (!tmpl->is_valid()) return common::Fail("template " + name + ": " + tmpl->error_message());
    // Each page gets its own mutex, so rendering one page does not hold up another.
    set->pages_[name] = Page{std::move(tmpl), std::make_unique<std::mutex>()};
  }
  // One policy holds the hashes of all pages, so the caller need not know which page it is
  // sending. Inline scripts run only by their hash, while inline styles are allowed in general.
  std::string scripts = "'self'";
  for (const std::string& h : hashes) scripts += " " + h;
  set->csp_ = "default-src 'self'; script-src " + scripts +
              "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; "
              "base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
  return set;
}

common::Result<std::string> PageSet::Render(std::string_view page,
                                            const mustache::data& model) const {
  auto it = pages_.find(page);
  if (it == pages_.end()) return common::Fail("no template " + std::string(page));
  // Rendering writes the error state into the template object, so the lock also covers the
  // is_valid check after it: the error read there belongs to this rendering.
  std::lock_guard lock(*it->second.mu);
  std::string out = it->second.tmpl->render(model);
  if (!it->second.tmpl->is_valid()) {
    return common::Fail("render " + std::string(page) + ": " + it->second.tmpl->error_message());
  }
  return out;
}

// Call it when the response is otherwise complete: it looks at the content type, and it leaves a
// Cache-Control already set as it is.
void SetSecurityHeaders(Response& r, const std::string& csp) {
  r.http.set("Content-Security-Policy", csp);
  r.http.set("X-Content-Type-Options", "nosniff");
  r.http.set("Referrer-Policy", "same-origin");
  // JSON answers carry host names, settings and new agents' tokens: no browser or proxy cache
  // keeps them after the session that read them ends.
  if (r.http[http::field::content_type].starts_with("application/json") &&
      r.http[http::field::cache_control].empty()) {
    r.http.set(http::field::cache_control, "no-store");
  }
}

// A word without a label is returned unchanged, so a new status shows up raw and not blank.
std::string statusLabel(std::string_view status) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"fail", "Fail"},
      {"idle", "No signal"},
      {"warn", "Warning"},
      {"paused", "Paused"},
      {"proven", "OK"},
      {"checking", "Checking"},
      {"unproven", "Not proven yet"},
  };
  for (const auto& [word, label] : kLabels) {
    if (status == word) return std::string(label);
  }
  return std::string(status);
}

// The keys must match the status words letter by letter, "restoreable" included; only the labels
// are for readers.
std::string archLabel(std::string_view status) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"noaccess", "can't open"},
      {"unverified", "not verified"},
      {"restoreable", "restorable"},
      {"fullyrestoreable", "fully restorable"},
  };
  for (const auto& [word, label] : kLabels) {
    if (status == word) return std::string(label);
  }
  return std::string(status);
}

// Escapes text for HTML and turns parts between backticks into code elements. Cutting at each
// backtick makes the odd parts the quoted ones: "run `ls` now" gives "run ", "ls" and " now", with
// "ls" at index 1. Every part goes through htmlEscape, so the code tags are the only markup added.
std::string ticks(std::string_view text) {
  std::string out;
  size_t index = 0;
  while (true) {
    size_t tick = text.find('`');
    std::string_view part = text.substr(0, tick);
    bool last = tick == std::string_view::npos;
    if (index % 2 == 0) {
      out += htmlEscape(part);
    } else if (!last) {
      // An odd part that is also the last has no closing backtick; the branch below puts the
      // opening one back, so "a `b" stays as typed.
      out += "<code>" + htmlEscape(part) + "</code>";
    } else {
      out += "`" + htmlEscape(part);
    }
    if (last) break;
    text.remove_prefix(tick + 1);
    ++index;
  }
  return out;
}

// The four marks listed are those RFC 3986 calls unreserved beside letters and digits; "/" is not
// among them, as it would split the segment.
std::string pathSegment(std::string_view text) { return http::PercentEncode(text, "-._~"); }

}  // namespace ambervane::web
