// The dashboard's page templates, parsed once from the embedded templates/ folder, the helper
// texts they show, and the security headers every answer of the server carries.
#pragma once

#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/embed.h"
#include "common/error.h"
#include "server/http/http.h"
#include "server/view/escape.h"

namespace ambervane::web {

// The HTTP front's records and reply forms, as every handler here uses them.
using http::BodyReply;
using http::Handler;
using http::JsonReply;
using http::JsonTextReply;
using http::RedirectReply;
using http::Request;
using http::Response;
using http::TextReply;

namespace mustache = kainjow::mustache;

class PageSet {
 public:
  // Parses every templates/*.html page of `files`. A line "{{> name}}" in a page is replaced by
  // the block of partials.html that starts with the comment "<!--partial:name-->", before the page
  // is parsed. Inline script elements may hold no template tag (no value ever lands inside a
  // script); their SHA-256 digests become the script sources the policy allows.
  static common::Result<std::unique_ptr<PageSet>> Load(const common::EmbeddedFiles& files);

  // Renders "overview.html" and the like; unknown pages and template errors are errors.
  common::Result<std::string> Render(std::string_view page, const mustache::data& model) const;

  // The Content-Security-Policy of every answer: scripts only from this server and the pages'
  // own fixed inline scripts (by digest), no plugins, no <base>, no framing.
  const std::string& ContentSecurityPolicy() const { return csp_; }

 private:
  struct Page {
    std::unique_ptr<mustache::mustache> tmpl;
    std::unique_ptr<std::mutex> mu;  // the engine keeps its last error in the template
  };
  std::map<std::string, Page, std::less<>> pages_;
  std::string csp_;
};

// The headers of the policy above, nosniff and the same-origin referrer rule, set on `r`; and
// no-store on a JSON answer that sets no caching of its own.
void SetSecurityHeaders(Response& r, const std::string& csp);

// The digests of a page's inline scripts (script elements without src), as CSP sources
// "'sha256-<base64>'" separated by spaces, or an error when one holds a template tag.
common::Result<std::string> inlineScriptHashes(std::string_view page_text);

// Display word of a host or repository status: "fail" → "Fail", "idle" → "No signal", ...
std::string statusLabel(std::string_view status);
// Display word of an archive or snapshot verdict: "noaccess" → "can't open", ...
std::string archLabel(std::string_view status);
// Text → HTML: every piece escaped, `quoted` pieces in <code>; an unmatched backquote stays.
std::string ticks(std::string_view text);
using view::htmlEscape;
// One path segment percent-encoded (everything but unreserved characters).
std::string pathSegment(std::string_view text);

}  // namespace ambervane::web
