// The option set, the precedence chain, the configuration-file reader and the usage text.
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/environment.h"
#include "platform/process.h"
#include "runtime/bounded_json.h"
#include "runtime/format.h"

namespace qm::config {

namespace {

// SetMultiple and readJsonBuffer recognise an unknown name by searching the error text for "no
// such flag". The wording must keep that phrase, or unknown environment variables would turn into
// warnings and unknown members of a configuration file into errors.
constexpr std::string_view kNoSuchFlag = "no such flag -";

// Flushed on each call, because Parse calls exit right after printing the version or the usage
// text.
void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A secret value inside an error message is masked like everywhere else.
std::string ValueForMessage(const Flag& f, std::string_view value) {
  // The stronger mask comes first: an option marked both ways has its whole value hidden, not just
  // the password of its URL.
  if (f.secret) return MaskSecret(value);
  if (f.urlSecret) return MaskUrlPassword(value);
  return std::string(value);
}

std::string InvalidValue(const Flag& f, std::string_view value, const Error& err) {
  return fmt::format("invalid value {} for flag -{}: {}", Quote(ValueForMessage(f, value)), f.name, err.Message());
}

// The text a JSON value becomes before the option reads it; arrays and objects take a bracketed form with
// blanks between elements ("[a 1]", "map[k:v]") that no option reads as a list.
std::string JsonText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that values above the int64_t range keep their digits,
    // such as 18446744073709551615.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      // A number written with a fraction or exponent but holding a whole value (1e6, 8032.0) is still a
      // whole number to the user, so integer options read it.
      const double d = v.get<double>();
      constexpr double kExact = 9007199254740992.0;  // 2^53: every whole number below is exact
      // 8032.0 becomes "8032", while 0.5 fails the truncation test and goes to FloatText. The
      // range check also keeps the cast to int64_t defined.
      if (std::trunc(d) == d && std::fabs(d) < kExact) return std::to_string(static_cast<int64_t>(d));
      return FloatText(d);
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out.push_back(' ');
        // Nested values take the same form: [1,[2,"x"]] becomes "[1 [2 x]]". The depth of this
        // recursion is limited by the bounded parser that the documents come from.
        out += JsonText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // the reader keeps members sorted by name
        if (!first) out.push_back(' ');
        first = false;
        // For example, {"b":1,"a":true} becomes "map[a:true b:1]".
        out += k + ":" + JsonText(e);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace

// An empty value stays empty, so a reader can still tell that nothing is configured. The fixed
// four stars do not show the length: a value of 12 characters and one of 40 both become their
// first four characters and "****".
std::string MaskSecret(std::string_view value) {
  if (value.empty()) return "";
  // Short values would be given away by their first characters.
  if (value.size() < 12) return "****";
  return std::string(value.substr(0, 4)) + "****";
}

std::optional<Span> UrlPasswordSpan(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t start = scheme + 3;
  // The authority ends at the first "/", "?" or "#", so an "@" in the path or query is not taken
  // for the end of the credentials.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // The last "@" is used, so a password that itself contains an unescaped "@" is covered whole.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t colon = authority.find(':');
  // A colon after the "@" belongs to the port, as in "u@h:80", and there is no password to report.
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return Span{start + colon + 1, at - colon - 1};
}

std::string MaskUrlPassword(std::string_view url) {
  const std::optional<Span> pw = UrlPasswordSpan(url);
  if (!pw) return std::string(url);
  std::string out(url);
  // An empty password ("u:@h") gives a span of length 0, and the stars are inserted there.
  out.replace(pw->pos, pw->len, "****");
  return out;
}

// Text that does not parse gives an empty string, the same result as the JSON string "".
std::string JsonValueText(std::string_view json) {
  Result<nlohmann::json> doc = ParseJsonBounded<nlohmann::json>(json);
  return doc.Ok() ? JsonText(*doc) : "";
}

// --- FlagSet -------------------------------------------------------------------------------------------

void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  // Checked here because emplace would otherwise keep the first option and silently discard the
  // second.
  if (flags_.count(name)) ProgrammingError(fmt::format("{} flag redefined: {}", name_, name));
  Flag f;
  f.name = name;
  f.usage = usage;
  // The default is whatever the variable holds at registration, so it must be initialised before
  // it is added. The text has to be read before the value is moved into the flag.
  f.defValue = value->String();
  f.value = std::move(value);
  flags_.emplace(name, std::move(f));
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// The option is marked as set only once its value was accepted. A rejected environment value
// therefore leaves the option open, and a configuration file can still supply it.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Error(fmt::format("{}{}", kNoSuchFlag, name));
  if (Error err = f->value->Set(value)) return Error(InvalidValue(*f, value, err));
  f->set = true;
  return {};
}

// Reads options from left to right as -name, -name=value or -name value, with one or two dashes.
// Each value takes effect at once, so after an error the options before the faulty one remain
// changed.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  args_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option; "-" alone is not an option
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first "=" separates, so "-url=a=b" gives the name "url" and the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Flag* f = Lookup(name);
    if (!f) return Error("flag provided but not defined: -" + name);
    if (f->value->IsBool()) {
      // A boolean option never takes the next argument: "-version false" turns version on and
      // leaves "false" as the first non-option. Turning one off needs the "=" form.
      if (!hasValue) value = "true";
      if (Error err = f->value->Set(value)) {
        return Error(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, err.Message()));
      }
    } else {
      if (!hasValue && i < args.size()) {
        // The next argument is taken whatever it looks like, so a negative number such as "-5" can
        // be a value.
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return Error("flag needs an argument: -" + name);
      if (Error err = f->value->Set(value)) return Error(InvalidValue(*f, value, err));
    }
    f->set = true;
  }
  // Whatever follows the first non-option or "--" is kept unread, even if it starts with a dash.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// --- Config ----------------------------------------------------------------------------------------------

Config::Config() : out(WriteStdout), exit([](int status) { platform::Exit(status); }) {}

// Creates the option set and its built-in options once; later calls return at once. Other methods
// call it first, so options can be added without an explicit Init.
void Config::Init() {
  if (flags_) return;
  flags_ = std::make_unique<FlagSet>(Name);
  Add(&ConfigFile, "config-file", "Read configuration from this array of files");
  Add(&wantVersion_, "version", "Show version and exit");
  Add(&wantHelp_, "help", "Show this usage message");
  Add(&wantHelp_, "h", "Show this usage message");
  // The short form still works on the command line and only stays out of the usage text.
  Hide({"h"});
}

void Config::AddValue(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  // The Add overloads turn a null variable pointer into a null value, so that all of them are
  // reported here with the option's name.
  if (!value) ProgrammingError(fmt::format("variable type not supported for option {}", name));
  Init();
  flags_->Var(std::move(value), name, usage);
}

void Config::Add(bool* p, const std::string& name, const std::string& usage) {
  AddValue(p ? std::make_unique<BoolValue>(p) : nullptr, name, usage);
}
void Config::Add(double* p, const std::string& name, const std::string& usage) {
  AddValue(p ? std::make_unique<FloatValue>(p) : nullptr, name, usage);
}
void Config::Add(Duration* p, const std::string& name, const std::string& usage) {
  AddValue(p ? std::make_unique<DurationValue>(p) : nullptr, name, usage);
}
void Config::Add(std::string* p, const std::string& name, const std::string& usage) {
  AddValue(p ? std::make_unique<StringValue>(p) : nullptr, name, usage);
}

namespace {
// Forwards to a value the program owns (StringChoose, StringSlice, ...).
class ValueRef final : public Value {
 public:
  explicit ValueRef(Value* v) : v_(v) {}
  Error Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBool() const override { return v_->IsBool(); }

 private:
  // Not owned: the option set destroys only this wrapper, so the program's value must outlive the
  // option set.
  Value* v_;
};
}  // namespace

void Config::Add(Value* p, const std::string& name, const std::string& usage) {
  AddValue(p ? std::make_unique<ValueRef>(p) : nullptr, name, usage);
}

void Config::AddMultiple(const Options& options) {
  for (const auto& entry : options) {
    const std::string& name = entry.first;
    const Option& opt = entry.second;
    // The variant's pointer type selects the matching Add overload, so each type an option can
    // hold needs one.
    std::visit([&](auto* p) { Add(p, name, opt.Usage); }, opt.VarPtr);
    if (opt.Hidden) hidden_.push_back(name);
  }
}

// The option must already have been added. A missing option or one that does not accept integer
// bounds is a programming error, not a user's mistake.
void Config::Limit(std::string_view name, const IntBounds& bounds) {
  Flag* f = flags_ ? flags_->Lookup(name) : nullptr;
  if (!f || !f->value->SetBounds(bounds)) ProgrammingError(fmt::format("no integer option {} to bound", name));
}

void Config::Limit(std::string_view name, const FloatBounds& bounds) {
  Flag* f = flags_ ? flags_->Lookup(name) : nullptr;
  if (!f || !f->value->SetBounds(bounds)) ProgrammingError(fmt::format("no float option {} to bound", name));
}

// Names are only compared when the usage text is built, so they may be hidden before the option is
// added.
void Config::Hide(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) hidden_.emplace_back(n);
}

// The mark is kept on the option itself, so this must come after the Add of each name; names not
// found are passed over.
void Config::Secret(std::initializer_list<std::string_view> names) {
  Init();
  for (std::string_view n : names) {
    if (Flag* f = flags_->Lookup(n)) f->secret = true;
  }
}

// Masks just the password inside the URL, leaving host and user readable. Like Secret, it must
// follow the Add of each name.
void Config::SecretUrl(std::initializer_list<std::string_view> names) {
  Init();
  for (std::string_view n : names) {
    if (Flag* f = flags_->Lookup(n)) f->urlSecret = true;
  }
}

bool flagWasSet(const FlagSet& flags, std::string_view name) {
  const Flag* f = flags.Lookup(name);
  return f && f->set;
}

bool Config::FlagWasSet(std::string_view name) const { return flags_ && flagWasSet(*flags_, name); }

std::string Config::ShownValue(const Flag& f, const std::string& text) const { return ValueForMessage(f, text); }

std::string Config::Shown(std::string_view name) const {
  const Flag* f = flags_ ? flags_->Lookup(name) : nullptr;
  return f ? ShownValue(*f, f->value->String()) : "";
}

Error Config::Parse() { return Parse(platform::CommandLineArgs(), platform::Environ()); }

Error Config::Parse(const std::vector<std::string>& args) { return Parse(args, platform::Environ()); }

// Applies the sources from strongest to weakest: command line, environment, then configuration
// files. The weaker ones skip options already marked as set, so changing this order changes which
// source wins.
Error Config::Parse(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  Init();
  // Normalize splits an entry at its first "=", so with such a prefix no variable could ever
  // match.
  if (EnvPrefix.find('=') != std::string::npos) return Error("invalid character in environment prefix: '='");
  if (Error err = flags_->Parse(args)) return err;
  if (wantVersion_) {
    out(fmt::format("{} version {}\n", Name, Version));
    exit(0);
    // The exit handler is a replaceable callable and may return; nothing further is read in that
    // case.
    return {};
  }
  warnings_.clear();
  // A mistake in the environment is easy to miss (it is set far from the command): the value is not used,
  // and the log says so.
  for (const Dropped& d : SetMultiple(Normalize(environment))) {
    std::string var = EnvPrefix + "_" + d.name;
    // Turns the option name back into the variable's spelling: with the prefix APP, "read-timeout"
    // is reported as APP_READ_TIMEOUT.
    for (char& ch : var) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    warnings_.push_back(fmt::format("environment variable {} ignored: {}", var, d.reason));
  }
  if (!ConfigFile.empty()) {
    // Split once: a file that sets "config-file" does not change the list being read.
    std::vector<std::string> files;
    size_t start = 0;
    for (;;) {
      size_t comma = ConfigFile.find(',', start);
      files.push_back(ConfigFile.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // An option set by one file is skipped in the next, so the earlier file in the list wins. The
    // first error ends the reading.
    for (const std::string& path : files) {
      if (Error err = readFile(path)) return err;
    }
  }
  // Handled after all sources were read, so the "Current value" column shows the values in effect.
  if (wantHelp_) {
    Usage(false);
    exit(0);
  }
  return {};
}

// Maps variables with the prefix to option names: with the prefix APP, "APP_READ_TIMEOUT=5"
// becomes "read-timeout" with the value "5".
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& environment) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Further "=" signs stay in the value. If two variables map to the same name, the later entry
    // replaces the earlier one.
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<Dropped> Config::SetMultiple(const std::map<std::string, std::string>& values) {
  Init();
  std::vector<Dropped> dropped;
  for (const auto& [name, value] : values) {
    if (FlagWasSet(name)) continue;
    if (Error err = flags_->Set(name, value)) {
      // A variable that shares the prefix but names no option is passed over without a warning;
      // only rejected values are reported.
      if (err.Message().find("no such flag") == std::string::npos) dropped.push_back({name, err.Message()});
    }
  }
  return dropped;
}

// Includes hidden options; secrets are masked as in messages.
std::map<std::string, std::string> Config::CurrentConfig() const {
  std::map<std::string, std::string> out;
  if (!flags_) return out;
  for (const auto& [name, f] : flags_->All()) out[name] = ShownValue(f, f.value->String());
  return out;
}

Error Config::readFile(const std::string& path) {
  bool openFailed = false;
  Result<std::string> content = platform::ReadWholeFile(path, &openFailed);
  if (!content.Ok()) {
    if (openFailed) {
      // A missing default file is skipped; a file the user named must exist.
      return FlagWasSet("config-file") ? content.Err() : Error();
    }
    // Opened but unreadable (a directory): the file contributes nothing, and the log says so.
    warnings_.push_back(fmt::format("configuration file ignored: {}", content.Err().Message()));
    return {};
  }
  // With several files in the list, the error names the one at fault.
  if (Error err = readJsonBuffer(*content)) return Error(path + ": " + err.Message());
  return {};
}

Error Config::readJsonBuffer(std::string_view bytes) {
  Init();
  // Bounded in depth and size: the values are walked (and printed) recursively below.
  Result<nlohmann::json> parsed = ParseJsonBounded<nlohmann::json>(bytes);
  // Nothing has been applied yet, so a file that does not parse changes no option.
  if (!parsed.Ok()) return parsed.Err();
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return Error("configuration file: expected a JSON object");
  for (const auto& [name, member] : doc.items()) {
    // The command line, the environment and earlier files take precedence over this member.
    if (FlagWasSet(name)) continue;
    if (Error err = flags_->Set(name, JsonText(member))) {
      if (err.Message().find("no such flag") != std::string::npos) continue;
      // Members are applied in order of name, and those before the rejected one keep their new
      // values.
      return err;
    }
  }
  return {};
}

// Builds two tables, the options with their defaults and then their current values. Both go
// through ShownValue, so a secret default is masked as well.
std::string Config::UsageText(bool showHidden) {
  Init();
  const std::set<std::string, std::less<>> hidden(hidden_.begin(), hidden_.end());
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const auto& [name, f] : flags_->All()) {
    if (!showHidden && hidden.count(name)) continue;
    std::string line = fmt::format("  -{}={}", name, Quote(ShownValue(f, f.defValue)));
    // The description starts after 30 columns and a blank: an entry of 12 characters gets 18
    // blanks, and one longer than 30 moves its description to the next line.
    if (line.size() > 30) {
      line += fmt::format("\n{:30}", "");
    } else {
      line += std::string(30 - line.size(), ' ');
    }
    out += line + " " + f.usage + "\n";
  }
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const auto& [name, f] : flags_->All()) {
    if (!showHidden && hidden.count(name)) continue;
    // Two blanks, the dash and 27 columns for the name make 30 again, which lines the values up
    // with the heading.
    out += fmt::format("  -{:<27} {}\n", name, Quote(ShownValue(f, f.value->String())));
  }
  return out;
}

void Config::Usage(bool showHidden) { out(UsageText(showHidden)); }

}  // namespace qm::config
