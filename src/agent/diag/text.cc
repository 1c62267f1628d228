/*
 * Reads small files and log ends, and cuts scripts, unit files and crontab lines into the parts a
 * job search needs. File content takes one path: openForRead opens it, regularStat checks the
 * opened descriptor, and readUpTo copies a bounded number of bytes. The parsers for units, cron
 * lines and commands build on trimSpace, fields and baseName. The functions share no mutable
 * state, and a failure comes back as empty text or nullopt without its cause.
 */
#include "agent/diag/text.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "agent/diag/patterns.h"

namespace ambervane::diag {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Unlike std::isspace this does not depend on the locale, and bytes above 127 need no cast.
bool isSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

// Words that start a command without being the job itself.
constexpr std::array<std::string_view, 12> kLaunchers = {"sh",    "bash",    "dash", "zsh",
                                                         "ksh",   "env",     "nice", "ionice",
                                                         "nohup", "chronic", "sudo", "timeout"};

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A failed open leaves -1 here, which must not reach close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, the second time perhaps hitting a descriptor opened
  // since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The status of an opened file when it is a regular one. Checking after opening (with
// O_NONBLOCK, so a FIFO or device cannot block the open) looks at the file actually opened.
std::optional<struct stat> regularStat(const Fd& fd) {
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// Reads at most `limit` bytes from the current offset; nullopt on a read error.
std::optional<std::string> readUpTo(int fd, uint64_t limit) {
  std::string out;
  std::array<char, 16384> buf;
  while (out.size() < limit) {
    // The loop condition keeps the subtraction above zero. With a limit of 20000 the first request
    // is for 16384 bytes and, if that is filled, the second for 3616.
    size_t want = std::min<uint64_t>(buf.size(), limit - out.size());
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

int openForRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  // Blank input ends here, since npos must not enter the length below. The result is a view into
  // the caller's text and lives no longer than that text.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // After trailing white space both scans stop at the end with i equal to start; the test keeps
    // that from becoming an empty word.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  Fd fd(openForRead(path));
  std::optional<struct stat> st = regularStat(fd);
  // A failed open also ends here, because regularStat gives nullopt for a negative descriptor.
  if (!st || static_cast<uint64_t>(st->st_size) > kMaxSmallFile) return std::nullopt;
  // One byte more than allowed tells a file that grew past the limit since fstat.
  std::optional<std::string> text = readUpTo(fd.get(), kMaxSmallFile + 1);
  if (!text || text->size() > kMaxSmallFile) return std::nullopt;
  return text;
}

std::string readSmall(const std::string& path) {
  return readSmallFile(path).value_or(std::string());
}

std::vector<std::string> withSourced(const std::string& script) {
  std::string text = readSmall(script);
  // An empty script is treated like an unreadable one, so a non-empty result has the script's own
  // text first.
  if (text.empty()) return {};
  std::vector<std::string> out;
  std::vector<std::string> sourced;
  // The paths become strings of their own before text is moved from below.
  for (const auto& m : findAll(sourcedPattern(), text)) sourced.emplace_back(m[1]);
  out.push_back(std::move(text));
  for (const std::string& path : sourced) out.push_back(readSmall(path));
  return out;
}

std::string execStartPath(std::string_view unit_text) {
  constexpr std::string_view kKey = "ExecStart=";
  size_t pos = 0;
  while (pos <= unit_text.size()) {
    size_t nl = unit_text.find('\n', pos);
    // A last line without a newline ends at the text's end; pos then becomes size + 1, which stops
    // the loop.
    if (nl == std::string_view::npos) nl = unit_text.size();
    std::string_view line = trimSpace(unit_text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // systemd's prefixes: "-" ignore failure, "@" argv[0], ":" no expansion, "+"/"!" privileges.
    value.remove_prefix(std::min(value.find_first_not_of("-@:+!"), value.size()));
    std::vector<std::string> words = fields(value);
    // A bare "ExecStart=" or one holding only prefixes has no words, so the search goes on to the
    // next line.
    if (words.empty()) continue;
    std::string_view shell = baseName(words[0]);
    bool is_shell = shell == "bash" || shell == "sh" || shell == "dash" || shell == "zsh";
    // "-/bin/sh /opt/b.sh" gives "/opt/b.sh", while "/bin/sh -c ..." gives "/bin/sh", as "-c" is
    // not an absolute path.
    if (is_shell && words.size() > 1 && words[1].starts_with('/')) return words[1];
    return words[0];
  }
  return {};
}

std::optional<CronEntry> parseCronLine(std::string_view line, bool system_file) {
  line = trimSpace(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  std::vector<std::string> words = fields(line);
  size_t schedule_words = 5;
  if (words[0].starts_with('@')) {
    schedule_words = 1;
  } else if (words[0].find('=') != std::string::npos) {
    return std::nullopt;  // a variable such as MAILTO=admin
  }
  // For "0 3 * * * root /opt/b.sh -q" in a system file the command starts at word 6, past five
  // schedule words and the user; for "@daily /opt/b.sh" in a user's crontab it starts at word 1.
  size_t command_start = schedule_words + (system_file ? 1 : 0);
  if (words.size() <= command_start) return std::nullopt;
  auto join = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += ' ';
      out += words[i];
    }
    return out;
  };
  return CronEntry{join(0, schedule_words), join(command_start, words.size())};
}

std::string firstPath(std::string_view command) {
  for (const std::string& raw : fields(command)) {
    std::string_view word = raw;
    size_t b = word.find_first_not_of("\"'");
    if (b == std::string_view::npos) continue;
    word = word.substr(b, word.find_last_not_of("\"'") - b + 1);
    std::string_view base = baseName(word);
    // Tested before the path check, so that "restic backup /etc/fstab" does not yield the file
    // being backed up.
    if (base == "restic") return {};
    // Must come before stat: "/bin/sh" is itself an absolute path to a regular file and would hide
    // the script after it.
    if (std::find(kLaunchers.begin(), kLaunchers.end(), base) != kLaunchers.end()) continue;
    if (!word.starts_with('/')) continue;
    std::string path(word);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

std::string tail(const std::string& path, uint64_t n) {
  Fd fd(openForRead(path));
  std::optional<struct stat> st = regularStat(fd);
  if (!st) return {};
  uint64_t size = static_cast<uint64_t>(st->st_size);
  // Seeking only when size exceeds n keeps the unsigned subtraction from wrapping: 100 bytes with
  // n = 30 start at offset 70. The first line returned may be cut.
  if (size > n && ::lseek(fd.get(), static_cast<off_t>(size - n), SEEK_SET) < 0) return {};
  return readUpTo(fd.get(), n).value_or(std::string());
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Tabs and leading spaces stay, so a line holding just a tab is kept.
    size_t end = line.find_last_not_of("\r ");
    if (end == std::string_view::npos) continue;
    out.emplace_back(line.substr(0, end + 1));
  }
  return out;
}

std::vector<std::string> globSorted(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // glob's own order would follow the locale, so its sorting is turned off and the names are
  // sorted here.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int64_t> modTimeNanos(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The cast comes first so that the product is computed in 64 bits.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace ambervane::diag
