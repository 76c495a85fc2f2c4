// Command-line options in the classic single-dash form, as the operators'
// scripts expect: -name, --name, -name=value, -name value (not for
// switches), "--" ends the options, the first non-option word ends them too.
// -h / -help without such an option prints the option list. Errors and the
// option list go to the error output, as the programs' usage texts do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pw {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, const std::string& usage);
  void Bool(const std::string& name, bool* target, const std::string& usage);
  void Int(const std::string& name, int64_t* target, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program or command word). On Help and Error
  // the text to show is in `message` (error line, then the option list).
  Outcome Parse(const std::vector<std::string>& args, std::string& message);
  // The words after the options.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and the options sorted by name.
  [[nodiscard]] std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string typeName;  // shown after the name; empty for switches
    std::string defValue;
    bool isBool = false;
    bool isString = false;
    std::function<Result<>(const std::string&)> set;
  };
  [[nodiscard]] const Flag* Find(const std::string& name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// The truth values accepted for switches and settings: 1 t T TRUE true True
// and 0 f F FALSE false False.
Result<bool> ParseBool(const std::string& s);

}  // namespace pw
