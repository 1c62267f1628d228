// Command-line flags in the classic single-dash style: -name value, -name=value, --name, and
// bare switches. Shared by both programs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ambervane::common {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string default_value, std::string usage);
  void Switch(std::string name, std::string usage);

  // Parses args (without the program name). Flags end at the first non-flag argument or at
  // "--". A request for help (-h, -help) is reported through HelpRequested(), not as an error.
  Status Parse(const std::vector<std::string>& args);

  const std::string& Get(std::string_view name) const;
  bool IsSet(std::string_view name) const;  // switches
  bool HelpRequested() const { return help_; }
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of PROGRAM:" and one entry per flag, sorted by name, with usage text and default.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_switch = false;
    std::string value;
    std::string default_value;
    std::string usage;
  };
  Status Set(Flag& flag, std::string_view name, std::string_view value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  bool help_ = false;
};

}  // namespace ambervane::common
