// The regular expressions (RE2 syntax) that read job files: units, crontabs, scripts.
#pragma once

#include <re2/re2.h>

#include <string_view>
#include <vector>

namespace ambervane::diag {

// Backup-job facts.
const RE2& forgetPattern();    // forget or prune outside a comment
const RE2& redirectPattern();  // ">> /path" in a cron command; group 1 the path
const RE2& logPathPattern();   // a path below /var/log
const RE2& dumpPathPattern();  // a database dump file path
const RE2& sourcedPattern();   // ". /file" or "source /file"; group 1 the path
// NAME=value in a command line; group 1 the name, group 2 the value, quoted or not.
const RE2& credentialAssignPattern();
// An option and its value: group 1 the option, group 2 a value after "=", group 3 one after
// white space (not starting with "-").
const RE2& optionValuePattern();

// Repository discovery.
const RE2& systemdEnvLinePattern();      // Environment=…; group 1 the assignments
const RE2& systemdAssignPattern();       // "A=b" (groups 1, 2) or A=b (groups 3, 4)
const RE2& shellAssignPattern();         // [export] NAME=value; groups 1, 2
const RE2& varRefPattern();              // ${NAME} (group 1) or $NAME (group 2)
const RE2& resticCallPattern();          // a restic command
const RE2& repoOptionPattern();          // -r/--repo value; group 1
const RE2& passwordFileOptionPattern();  // -p/--password-file value; group 1

// Every match of `re` in `text`, each as the list of its groups (group 0 first; groups that
// did not take part are empty).
std::vector<std::vector<std::string_view>> findAll(const RE2& re, std::string_view text);
// The first match, as findAll gives it; empty when there is none.
std::vector<std::string_view> findFirst(const RE2& re, std::string_view text);

}  // namespace ambervane::diag
