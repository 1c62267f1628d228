// The host scan: restic cache directories and the installed restic's version.
#include <glob.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "agent/agent.h"

namespace ambervane::agent {

namespace fs = std::filesystem;

namespace {

// An unset variable reads as an empty one; building a string from getenv's null pointer would be
// undefined.
std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// Total size of the regular files below `dir`; unreadable parts are skipped and the walk
// stops with the sum so far once `cancel` stops.
int64_t treeBytes(const fs::path& dir, const common::Cancel& cancel) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (cancel.Stopped()) break;
    // A separate error code, so that a file vanishing during the walk is left out of the sum
    // without ending the loop, which watches ec.
    std::error_code fec;
    // is_regular_file follows links, so the second test is what keeps a linked file's size out of
    // the total.
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) {
      auto size = it->file_size(fec);
      if (!fec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

}  // namespace

std::vector<protocol::CacheDir> Agent::scanCaches(const common::Cancel& cancel) const {
  // One time limit is shared by all the directories. After it expires, those still to come are
  // listed too, but with no files summed.
  common::Cancel limit = cancel.WithTimeout(opts_.cache_scan_timeout);
  std::vector<std::string> candidates;
  if (auto v = envOf("RESTIC_CACHE_DIR"); !v.empty()) candidates.push_back(v);
  if (auto v = envOf("XDG_CACHE_HOME"); !v.empty()) candidates.push_back(v + "/restic");
  constexpr std::string_view kKey = "RESTIC_CACHE_DIR=";
  for (const repoState& r : repos_) {
    for (const std::string& e : r.cli.Env) {
      // The length test drops an entry with an empty value, which names no directory.
      if (e.starts_with(kKey) && e.size() > kKey.size())
        candidates.push_back(e.substr(kKey.size()));
    }
  }
  if (auto home = envOf("HOME"); !home.empty()) candidates.push_back(home + "/.cache/restic");
  candidates.push_back("/root/.cache/restic");
  for (auto& m : globSorted("/home/*/.cache/restic")) candidates.push_back(std::move(m));

  std::vector<protocol::CacheDir> out;
  std::set<std::string> measured;
  for (const std::string& c : candidates) {
    std::error_code ec;
    fs::path real = fs::canonical(c, ec);
    // Candidates often overlap: with HOME=/root and XDG_CACHE_HOME=/root/.cache, three of them are
    // /root/.cache/restic. Comparing resolved paths measures it once, and a path that does not
    // exist fails in canonical and is skipped.
    if (ec || measured.contains(real.string()) || !fs::is_directory(real, ec)) continue;
    measured.insert(real.string());
    protocol::CacheDir d;
    // The path is reported as the candidate spelled it, not resolved, so the order of the
    // candidates decides which spelling is shown.
    d.Path = c;
    d.Bytes = treeBytes(real, limit);
    struct statfs st {};
    if (statfs(real.c_str(), &st) == 0) {
      // f_bavail leaves out blocks reserved for root while f_blocks counts them, so total minus
      // free can exceed what is really used.
      d.FreeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
      d.TotalBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize);
    }
    out.push_back(std::move(d));
  }
  // Largest first; caches of equal size keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Bytes > b.Bytes; });
  return out;
}

std::string resticVersion(const common::Cancel& cancel) {
  restic::Client cli = restic::New("", {"RESTIC_REPOSITORY="});
  auto v = cli.Version(cancel);
  // A failed version call gives empty text, and its error is dropped.
  return v ? *v : "";
}

}  // namespace ambervane::agent
