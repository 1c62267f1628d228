/*
 * Keeps a table of flags, each holding its current value as text, and fills it from a command
 * line. String and Switch must declare the flags before Parse runs, since Parse rejects names
 * missing from the table. Parse stores values through Set from left to right, so an error leaves
 * earlier flags already changed. Get, IsSet and Usage read the same table.
 */
#include "common/flags.h"

namespace ambervane::common {

void FlagSet::String(std::string name, std::string default_value, std::string usage) {
  flags_[std::move(name)] = Flag{false, default_value, default_value, std::move(usage)};
}

void FlagSet::Switch(std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{true, "false", "false", std::move(usage)};
}

Status FlagSet::Set(Flag& flag, std::string_view name, std::string_view value) {
  if (!flag.is_switch) {
    flag.value = value;
    return {};
  }
  // Reduces the accepted spellings to "true" or "false", because IsSet compares the stored text
  // with "true".
  if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
      value == "True") {
    flag.value = "true";
  } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
             value == "False") {
    flag.value = "false";
  } else {
    return Fail("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                ": parse error");
  }
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + i, args.end());
      return {};
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      rest_.assign(args.begin() + i + 1, args.end());
      return {};
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so -out=a=b stores "a=b", and -out= stores an empty value without
    // taking the next argument.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for undeclared names, so a program may declare its own h or help.
      if (name == "h" || name == "help") {
        help_ = true;
        return {};
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;
    if (flag.is_switch) {
      // A switch takes a value only after '=': in "-quiet false" the switch becomes true and
      // "false" starts the rest.
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (Status s = Set(flag, name, value); !s) return s;
  }
  return {};
}

const std::string& FlagSet::Get(std::string_view name) const {
  // Static, since the returned reference must outlive the call.
  static const std::string kEmpty;
  auto it = flags_.find(name);
  return it == flags_.end() ? kEmpty : it->second.value;
}

bool FlagSet::IsSet(std::string_view name) const { return Get(name) == "true"; }

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag.is_switch) out += " string";
    out += "\n    \t" + flag.usage;
    if (!flag.is_switch && !flag.default_value.empty()) {
      out += " (default \"" + flag.default_value + "\")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ambervane::common
