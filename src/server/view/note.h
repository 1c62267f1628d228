// Note: one line under a repository or a host on the dashboard, with its full description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ambervane::view {

struct Note {
  std::string Level;  // "ok", "info", "warn" or "bad"; also the CSS class suffix
  std::string Icon;  // "✓" ok, "!" warning, "✗" bad, "⟳" running, "⏱" next run, "⚙" found, "?"
  std::string Text;   // the one-line note
  std::string Title;  // the full description the note dialog opens; may be empty
  std::string Fix;    // a one-line fix shown under the note
  std::string Raw;    // a raw error line shown when there is no fix
  bool operator==(const Note&) const = default;
};

// A full description: "What happened\n…\n\nWhy it matters\n…", then "\n\nWhat to do" and a
// "\n• " bullet per step when there are steps. Steps may hold `code` between backquotes.
std::string explain(std::string_view what, std::string_view why,
                    const std::vector<std::string>& steps);

// The first byte upper-cased (ASCII), the rest unchanged.
std::string upperFirst(std::string_view text);

}  // namespace ambervane::view
