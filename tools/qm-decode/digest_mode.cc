// qm-decode digest: one statement per input line (escapes \n, \t and \\ allowed), one tab-separated line
// out per statement: query id, verb, digest text, tags as name=value joined by commas.
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "digest/digest.h"
#include "qm-decode/modes.h"
#include "runtime/format.h"

namespace qm::decode {

namespace {

// A backslash before any other character, or at the end of the line, is kept as it is.
std::string Unescape(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char n = line[i + 1];
      if (n == 'n' || n == 't' || n == '\\') {
        out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : '\\');
        // Skips the second character of the pair, so that an escaped backslash followed by n gives
        // a backslash and an n, not a line break.
        i++;
        continue;
      }
    }
    out.push_back(line[i]);
  }
  return out;
}

// The same escapes on output, so that a digest holding a line break or tab stays on its line.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\\')
      out += "\\\\";
    else
      out.push_back(c);
  }
  return out;
}

// Empty pieces are dropped: "a,,b," gives a and b, and an empty string gives an empty list.
std::vector<std::string> SplitList(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    if (comma > start) out.push_back(v.substr(start, comma - start));
    // After the last piece comma equals the length, so start moves one past it and ends the loop.
    start = comma + 1;
  }
  return out;
}

// Maps the option's word to one of the two flags the caller offers, or to no flag for false. opt
// serves only the error message.
digest::SqlDigestFlags StripMode(const std::string& opt, const std::string& v, digest::SqlDigestFlags always,
                                 digest::SqlDigestFlags onTruncate) {
  if (v == "false") return 0;
  if (v == "always") return always;
  if (v == "on-truncate") return onTruncate;
  throw UsageError{fmt::format("{} takes false, always or on-truncate, not {}", opt, Quote(v))};
}

}  // namespace

// All options are handled before the first line is read, so a bad one throws without any output.
// Some settings are collected in flags and passed with each statement; the others are set once in
// the digest module and hold for all statements.
int DigestMode(const std::vector<std::string>& args) {
  digest::SqlDigestFlags flags = 0;
  for (size_t i = 0; i < args.size(); i++) {
    std::string opt = args[i], value;
    bool hasValue = false;
    if (size_t eq = opt.find('='); opt.starts_with("--") && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      hasValue = true;
    }
    // Gives the text after the equals sign, or else takes the next argument and moves i past it,
    // so the loop does not read it as an option. Setting hasValue keeps a second call from taking
    // another argument.
    auto need = [&]() -> const std::string& {
      if (!hasValue) {
        if (i + 1 >= args.size()) throw UsageError{fmt::format("{} needs a value", opt)};
        value = args[++i];
        hasValue = true;
      }
      return value;
    };
    if (opt == "--ansi-quotes") {
      if (hasValue) throw UsageError{"--ansi-quotes takes no value"};
      flags |= digest::kAnsiQuotes;
    } else if (opt == "--strip-select-columns") {
      flags |= StripMode(opt, need(), digest::kStripSelectColumns, digest::kStripSelectColumnsOnTruncate);
    } else if (opt == "--strip-update-columns") {
      flags |= StripMode(opt, need(), digest::kStripUpdateColumns, digest::kStripUpdateColumnsOnTruncate);
    } else if (opt == "--max-digest-length") {
      const std::string& v = need();
      size_t used = 0;
      long long n = 0;
      try {
        n = std::stoll(v, &used);
      } catch (...) {
        // Marks a failed conversion, whether the text was no number or out of range. The check
        // below also refuses trailing text: "12a" uses 2 of 3 characters.
        used = 0;
      }
      if (used == 0 || used != v.size())
        throw UsageError{fmt::format("--max-digest-length: not a number: {}", Quote(v))};
      digest::SetMaxDigestLen(n);
    } else if (opt == "--digest-pfx-collapse") {
      digest::SetCollapsibleIdPrefix(SplitList(need()));
    } else if (opt == "--tag-blacklist") {
      digest::SetBlacklistedTags(SplitList(need()));
    } else if (opt == "--tag-delimiters") {
      // An Error that tests true means the delimiters were refused.
      if (Error err = digest::SetTagDelimiters(need())) throw UsageError{"--tag-delimiters: " + err.Message()};
    } else {
      throw UsageError{fmt::format("unknown option {}", args[i])};
    }
  }
  std::string line;
  // Kept outside the loop so its storage is reused from line to line.
  std::string out;
  while (std::getline(std::cin, line)) {
    // The digest sees the real line breaks and tabs, not their escaped form.
    std::string stmt = Unescape(line);
    digest::DigestResult d = digest::CustomDigest(stmt, flags);
    out.clear();
    // The id is computed from the digest text before escaping and padded to 16 hex digits.
    fmt::format_to(std::back_inserter(out), "{:016x}\t{}\t{}\t", digest::IDFromString(d.text), d.verb, Escape(d.text));
    for (size_t t = 0; t < d.tags.size(); t++) {
      if (t) out.push_back(',');
      out += Escape(d.tags[t].Name);
      out.push_back('=');
      out += Escape(d.tags[t].Value);
    }
    out.push_back('\n');
    std::cout << out;
  }
  // Lines are not flushed one by one in the loop, so what is still buffered is written out here.
  std::cout.flush();
  return 0;
}

}  // namespace qm::decode
