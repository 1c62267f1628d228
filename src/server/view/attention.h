// What needs a look: the short problem phrases of a repository for the attention box.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/view/repo_row.h"

namespace ambervane::view {

// The repository's problems as short phrases, most urgent first ("restore test failed",
// "no new backup for 3d", …); `archiveStatus` is the archive's status word.
std::vector<std::string> repoProblems(std::string_view archiveStatus, const RepoRow& row);

}  // namespace ambervane::view
