/*
 * Implements a single-dash option parser. Each registered flag stores its name, help, shown
 * default and a setter closure that writes to the caller's variable. Parse walks the arguments in
 * order, splits -name=value, finds the flag by linear search and calls its setter; a word not
 * starting with a dash, a lone "-", or "--" stops the walk, and the remaining words go to rest_.
 * Every parse error returns the error line followed by the sorted option list from Usage.
 */
#include "base/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace pw {

Result<bool> ParseBool(const std::string& s) {
  // Matching is exact and case sensitive: "yes" or "tRUE" fails.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail("parse error");
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  // The shown default is the target's value at registration, so the variable must hold its default
  // before this call.
  flags_.push_back(Flag{name, usage, "string", *target, false, true, [target](const std::string& v) -> Result<> {
                          *target = v;
                          return Ok();
                        }});
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  flags_.push_back(
      Flag{name, usage, "", *target ? "true" : "false", true, false, [target](const std::string& v) -> Result<> {
             auto b = ParseBool(v);
             if (!b) return Fail(b.error());
             *target = *b;
             return Ok();
           }});
}

void FlagSet::Int(const std::string& name, int64_t* target, const std::string& usage) {
  flags_.push_back(
      Flag{name, usage, "int", std::to_string(*target), false, false, [target](const std::string& v) -> Result<> {
             if (v.empty()) return Fail("parse error");
             errno = 0;
             char* end = nullptr;
             // Base 0 accepts decimal, 0x hex and leading-zero octal: "010" sets 8, and "12abc"
             // fails on the leftover text.
             long long n = std::strtoll(v.c_str(), &end, 0);
             if (*end != '\0') return Fail("parse error");
             if (errno == ERANGE) return Fail("value out of range");
             *target = n;
             return Ok();
           }});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // Example: "  -v" is 4 characters and gets a tab; "  -v int" is 8 and puts the help on the
    // next line.
    if (!f->typeName.empty()) line += " " + f->typeName;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The inserted "\n    \t" is 6 characters, so resuming at at + 6 skips the line end just
    // inserted and indents every further help line.
    for (size_t at = usage.find('\n'); at != std::string::npos; at = usage.find('\n', at + 6))
      usage.replace(at, 1, "\n    \t");
    line += usage;
    // Defaults that are empty, "false" or "0" are not shown.
    bool zero = f->defValue.empty() || f->defValue == "false" || f->defValue == "0";
    if (!zero) line += f->isString ? " (default " + Quote(f->defValue) + ")" : " (default " + f->defValue + ")";
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& message) {
  auto fail = [&](const std::string& text) {
    message = text + "\n" + Usage();
    return Outcome::Error;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or any word without a leading dash ends the options and is kept in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        // "--" itself is consumed and does not appear in rest_.
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // -h and -help print the list only when no flag of that name was registered.
      if (name == "h" || name == "help") {
        message = Usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->isBool) {
      // A switch takes a value only as -name=value; in "-v false" the word "false" ends the
      // options and goes to rest_.
      if (auto r = flag->set(hasValue ? value : "true"); !r)
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + r.error().Message());
      continue;
    }
    // The next word is taken even when it starts with a dash: "-name -x" sets name to "-x".
    if (!hasValue && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto r = flag->set(value); !r)
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + r.error().Message());
  }
  // i points past the last option (and past a "--"), so rest_ holds exactly the words not parsed.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace pw
