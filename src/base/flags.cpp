/*
 * Registered flags share one vector: parse looks names up in it and stores values through each
 * flag's target, and usage prints it. Targets hold their defaults from registration on, so parse
 * touches only flags that are given. Arguments are read left to right, and values stored before an
 * error stay stored.
 */
#include "base/flags.h"

#include <algorithm>

#include "base/quote.h"

namespace tw {

void FlagSet::stringFlag(std::string name, std::string def, std::string usage, std::string* target) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(def), std::move(usage), target});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // a plain argument, or "-" alone
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags and is consumed
    }
    std::string name = a.substr(dashes);
    // Refuses "---x" and "-=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return {Outcome::Error, "bad flag syntax: " + a};
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Help is tested after the lookup, so a registered flag named "h" or "help" takes
      // precedence.
      if (name == "h" || name == "help") return {Outcome::Help, ""};
      return {Outcome::Error, "flag provided but not defined: -" + name};
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {Outcome::Error, "flag needs an argument: -" + name};
      // The next argument is taken whatever it looks like: "-a -b" sets a to "-b". Moving i keeps
      // it from being read as a flag.
      value = args[++i];
    }
    *f->target = value;
  }
  return {};
}

std::string FlagSet::usage(const std::string& programName) const {
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + programName + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " string\n";
    out += "    \t" + f->usage + " (default " + quote(f->def) + ")\n";
  }
  return out;
}

}  // namespace tw
