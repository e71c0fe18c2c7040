// Command-line flags: text flags written -name value, -name=value or with two
// minus signs; reading stops at the first non-flag argument or after "--".
#pragma once

#include <string>
#include <vector>

namespace tw {

class FlagSet {
 public:
  // Registers a text flag; *target gets the default now and the last value given.
  void stringFlag(std::string name, std::string def, std::string usage, std::string* target);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string message;  // for Error: the one-line reason
  };
  // Parses args (without the program name).
  Parsed parse(const std::vector<std::string>& args);

  // The usage text, flags sorted by name.
  std::string usage(const std::string& programName) const;

 private:
  struct Flag {
    std::string name, def, usage;
    std::string* target;
  };
  Flag* find(const std::string& name);
  std::vector<Flag> flags_;
};

}  // namespace tw
