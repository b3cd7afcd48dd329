// The program's configuration: named, typed options gathered from four sources with a fixed precedence —
// the command line, then environment variables carrying the program's prefix, then JSON configuration files
// in list order, then the defaults given at declaration. It also prints the version line and the usage text
// and reports every option's current value as text (for the log and for the API).
//
// Options marked secret (credentials such as the API token) are shown masked wherever their value leaves
// the program as text: the usage text, CurrentConfig, and error messages. The bound variable keeps the real
// value for the code that must send it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/values.h"
#include "runtime/error.h"

namespace qm::config {

// One declared option.
struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string defValue;  // the value's text at declaration
  bool set = false;      // raised whenever the option is set after declaration
  bool secret = false;   // shown masked
  // A URL whose user information may hold a password: the password is shown masked.
  bool urlSecret = false;
};

// Go-style command-line options: -name, --name, -name=value, --name=value, -name value; a boolean given
// bare means true and takes a value only in the = form. Parsing stops at the first argument that is not an
// option, or after "--". It never prints and never exits.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Declares an option; declaring a name twice is a programming error.
  void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  // Sets by name and raises the set mark; an undeclared name fails with "no such flag -name".
  Error Set(std::string_view name, std::string_view value);
  Error Parse(const std::vector<std::string>& args);
  // What follows the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Every option, in lexicographic order of the names.
  const std::map<std::string, Flag, std::less<>>& All() const { return flags_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

// True when the named option carries the set mark.
bool flagWasSet(const FlagSet& flags, std::string_view name);

// A declaration for AddMultiple.
using VarRef = std::variant<bool*, int*, unsigned*, long*, unsigned long*, long long*, unsigned long long*, double*,
                            Duration*, std::string*, Value*>;
struct Option {
  std::string Usage;
  VarRef VarPtr;
  bool Hidden = false;
};
using Options = std::map<std::string, Option>;

// A value a source gave for a declared option that the option could not take (unreadable, out of range):
// the option's name and why, the value itself inside the reason (masked for a secret).
struct Dropped {
  std::string name;
  std::string reason;
};

// The masked text of a secret: empty stays empty, a long one keeps its first 4 characters, the rest are hidden.
std::string MaskSecret(std::string_view value);
// A URL with the password of its user information replaced by "****" (scheme://user:****@host...); a URL
// without a password is returned unchanged.
std::string MaskUrlPassword(std::string_view url);
// Where the password of a URL's user information lies in the text (offset and length); none when there is
// no password. The user information ends at the last "@" before the path.
struct Span {
  size_t pos = 0, len = 0;
};
std::optional<Span> UrlPasswordSpan(std::string_view url);

class Config {
 public:
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;  // comma-separated paths; the default of "config-file", which writes back here
  std::string EnvPrefix;

  // Where the version line and the usage text go, and how the process ends after them (tests replace both).
  std::function<void(std::string_view)> out;
  std::function<void(int)> exit;

  Config();

  // Creates the option set and declares "config-file", "version", "help" and "h"; idempotent.
  void Init();
  // Runs the whole precedence chain over the process's arguments (without the program name) and environment.
  Error Parse();
  Error Parse(const std::vector<std::string>& args);
  // The same over the given environment entries (NAME=value).
  Error Parse(const std::vector<std::string>& args, const std::vector<std::string>& environment);

  // Environment entries carrying the prefix, as option name → value text.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environment) const;
  // Sets every named option that no source has set yet; undeclared names are ignored, values an option
  // cannot take are skipped and returned.
  std::vector<Dropped> SetMultiple(const std::map<std::string, std::string>& values);
  // What Parse passed over without failing, one line each for the log once it is set up: environment values
  // an option cannot take, configuration files that open but cannot be read (a directory).
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Every declared option with its current value's text (secrets masked).
  std::map<std::string, std::string> CurrentConfig() const;
  void Hide(std::initializer_list<std::string_view> names);
  // Marks options whose values are credentials.
  void Secret(std::initializer_list<std::string_view> names);
  // Marks options whose values are URLs that may carry a password in their user information.
  void SecretUrl(std::initializer_list<std::string_view> names);

  // Declares an option bound to the variable; its current content is the default.
  void Add(bool* p, const std::string& name, const std::string& usage);
  void Add(double* p, const std::string& name, const std::string& usage);
  void Add(Duration* p, const std::string& name, const std::string& usage);
  void Add(std::string* p, const std::string& name, const std::string& usage);
  void Add(Value* p, const std::string& name, const std::string& usage);
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) void Add(T* p, const std::string& name, const std::string& usage) {
    AddValue(p ? std::make_unique<IntValue<T>>(p) : nullptr, name, usage);
  }
  // Named integer types (enumerations) are declared through their underlying integer.
  template <typename E>
  requires std::is_enum_v<E>
  void Add(E* p, const std::string& name, const std::string& usage) {
    Add(reinterpret_cast<std::underlying_type_t<E>*>(p), name, usage);
  }
  void AddMultiple(const Options& options);
  // Restricts the values a declared numeric option accepts from every source; a refused value fails with
  // the allowed values in its error. Declaring bounds for an undeclared or non-numeric option is a
  // programming error.
  void Limit(std::string_view name, const IntBounds& bounds);
  void Limit(std::string_view name, const FloatBounds& bounds);

  // The two-section usage text (defaults, then current values), hidden options only when asked.
  std::string UsageText(bool showHidden);
  // Prints the usage text.
  void Usage(bool showHidden);

  FlagSet& Flags() { return *flags_; }
  const FlagSet& Flags() const { return *flags_; }
  bool FlagWasSet(std::string_view name) const;
  // The current text of an option as shown to people (secrets masked); empty for an undeclared name.
  std::string Shown(std::string_view name) const;

  Error readFile(const std::string& path);
  Error readJsonBuffer(std::string_view bytes);

 private:
  void AddValue(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);
  std::string ShownValue(const Flag& f, const std::string& text) const;

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::vector<std::string> warnings_;
  bool wantVersion_ = false;
  bool wantHelp_ = false;
};

// The text a JSON member's value becomes before it is handed to the option: strings unchanged, true/false,
// integral numbers in decimal, other numbers in the float text form, null as "<nil>", arrays and objects
// in a bracketed form that no option reads.
std::string JsonValueText(std::string_view json);

}  // namespace qm::config
