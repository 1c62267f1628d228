// Plain explanations of the restic error lines a failed backup job left in its log.
#pragma once

#include <string>
#include <vector>

namespace ambervane::view {

// One recognised error line.
struct ErrExplain {
  std::string Short;   // short name of the problem
  std::string Cause;   // what happened, as a sentence
  std::string Fix;     // what to do, as a step of the job note
  std::string Todo;    // one-line fix for the card; may be empty
  bool Minor = false;  // a side issue that is reported but never named as the cause
  std::string Raw;     // the error line that matched
};

// Explanations of `lines`, each line judged by the first known pattern it contains. A problem
// is explained once even when several lines show it. Real causes come first, in line order,
// then the side issues.
std::vector<ErrExplain> ExplainErrors(const std::vector<std::string>& lines);

// The one text that best describes the failure: the cause of the first real explanation;
// without one, the first line nothing explained; when every line is a side issue, the first
// side issue's cause. Empty for no lines.
std::string mainError(const std::vector<std::string>& lines);

// What the card shows under a failed job: the one-line fix of the main cause, or, when no
// real cause was recognised, the raw text of mainError. At most one of the two is set.
struct CardFixLine {
  std::string Fix;
  std::string Raw;
};
CardFixLine CardFix(const std::vector<std::string>& lines);

}  // namespace ambervane::view
