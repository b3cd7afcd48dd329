/*
 * Decides whether an API address may be used and copies the options an API configuration may
 * change into the agent's flags. The address check splits the URL by hand and depends on finding
 * the real host, since plain http passes for loopback hosts alone. The option side rests on one
 * constant table, sorted once at static initialization and searched by name. ApplyApiConfig looks
 * each name up there, lets the flag parse the value, then has RefuseApiValue judge the parsed
 * result and restores the earlier value on refusal. Names and values from the peer pass through
 * Shown before they enter a warning.
 */
#include "app/api_config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "config/values.h"
#include "log/log.h"
#include "platform/net.h"
#include "runtime/format.h"

namespace qm::app {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // byte above 127 gives where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a URL's authority, without user information, port or IPv6 brackets.
std::string UrlHost(std::string_view url, size_t authorityStart) {
  // With no path, query or fragment the search gives npos, which min turns into the end of the
  // URL.
  const size_t end = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string_view authority = url.substr(authorityStart, end - authorityStart);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket the rest of the authority is taken.
    return std::string(authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  // One trailing dot, the root of a fully qualified name, is dropped so that "localhost." still
  // matches.
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  const auto ip = platform::ParseIP(h);
  if (!ip) return false;
  // Names are not resolved: apart from localhost names, only literal addresses count, the whole
  // 127.x.x.x block for IPv4 but ::1 alone for IPv6.
  if (ip->IsV4()) return ip->b[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->len == 16 && ip->b == kLoopback6;
}

// A value from a peer, made safe and short enough for a log line.
std::string Shown(std::string_view value) {
  constexpr size_t kMax = 120;
  if (value.size() <= kMax) return Quote(std::string(value));
  // The dots stand outside the quotes, which tells a cut value from one that really ends in dots.
  return Quote(std::string(value.substr(0, kMax))) + "...";
}

constexpr double kMaxText = 16 << 20;  // sample and statement lengths: 16 MiB

// Sampling, limits, digest settings, tags and metric breakdowns. Paths, capture and network settings, the
// log, profiling, credentials and the process's own limits are left to the host.
const std::vector<ApiSettable> kSettable = [] {
  std::vector<ApiSettable> v = {
      {"ansi-quotes"},
      {"digest-blacklist-pattern", ApiSettable::kRegexp},
      {"digest-pfx-collapse"},
      {"digest-queue-size", ApiSettable::kNumber, 1, 100000},
      {"disable-caller-metrics"},
      {"disable-db-metrics"},
      {"disable-sampling"},
      {"disable-tagging"},
      {"disable-user-metrics"},
      {"max-digest-length", ApiSettable::kNumber, 64, 2147483583.0},
      {"max-important-sample-length", ApiSettable::kNumber, 0, kMaxText},
      {"max-query-slots", ApiSettable::kNumber, 1, 1000000},
      {"max-sample-length", ApiSettable::kNumber, 0, kMaxText},
      {"max-sample-slots", ApiSettable::kNumber, 0, 45805},
      {"query-audit-pattern", ApiSettable::kRegexp},
      {"query-blacklist-pattern", ApiSettable::kRegexp},
      {"query-obfuscation", ApiSettable::kNumber, 0, 2},
      {"query-whitelist-pattern", ApiSettable::kRegexp},
      {"sample-interval", ApiSettable::kNumber, 0, 31536000},
      {"sample-min-family-time", ApiSettable::kNumber, 0, 86400},
      {"strip-select-columns"},
      {"strip-update-columns"},
      {"tag-blacklist"},
      {"tag-delimiters"},
  };
  // FindApiSettable's binary search needs this order; sorting here keeps it valid wherever a new
  // entry is inserted.
  std::sort(v.begin(), v.end(), [](const ApiSettable& x, const ApiSettable& y) { return x.name < y.name; });
  return v;
}();

}  // namespace

ApiAddressVerdict CheckApiAddress(std::string_view uri) {
  ApiAddressVerdict v;
  const size_t sep = uri.find("://");
  // An address without "://" gets an empty scheme and so ends in the refusal below.
  const std::string scheme = sep == std::string_view::npos ? std::string() : Lower(uri.substr(0, sep));
  const std::string shown = config::MaskUrlPassword(uri);
  if (scheme == "https") return v;
  if (scheme != "http") {
    v.fatal = Error(fmt::format("api-uri {}: the API is reached over https:// only", Quote(shown)));
    return v;
  }
  const std::string host = UrlHost(uri, sep + 3);
  if (IsLoopbackHost(host)) {
    v.warning = fmt::format(
        "api-uri {}: the API token travels unencrypted over http:// (allowed for a loopback "
        "address only)",
        Quote(shown));
    return v;
  }
  v.fatal =
      Error(fmt::format("api-uri {}: refusing to send the API token unencrypted over http:// to {}; use "
                        "https://",
                        Quote(shown), Quote(host)));
  return v;
}

const std::vector<ApiSettable>& ApiSettableOptions() { return kSettable; }

const ApiSettable* FindApiSettable(std::string_view name) {
  auto it = std::lower_bound(kSettable.begin(), kSettable.end(), name,
                             [](const ApiSettable& s, std::string_view n) { return s.name < n; });
  // The search stops at the first name not below the one asked for, so equality must be tested:
  // "disable" stops at "disable-caller-metrics" and gives null.
  return it != kSettable.end() && it->name == name ? &*it : nullptr;
}

std::string RefuseApiValue(std::string_view name, std::string_view value) {
  const ApiSettable* s = FindApiSettable(name);
  if (s == nullptr) return "may not be set by the API";
  switch (s->kind) {
    case ApiSettable::kNumber: {
      const std::string text(value);
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      // The end pointer rejects trailing text such as "10x", and the empty test is separate
      // because strtod then stops exactly at the end. Negating the range test also refuses NaN,
      // whose comparisons are all false. Bounds are inclusive: for max-sample-slots 45805 passes
      // and 45806 does not.
      if (text.empty() || end != text.c_str() + text.size() || !(d >= s->min && d <= s->max)) {
        return fmt::format("value {} outside {}..{}", Shown(value), config::FloatText(s->min),
                           config::FloatText(s->max));
      }
      return {};
    }
    case ApiSettable::kRegexp: {
      re2::RE2::Options opts;
      // RE2 would otherwise log a bad pattern itself; the reason is returned to the caller
      // instead.
      opts.set_log_errors(false);
      const re2::RE2 re(re2::StringPiece(value.data(), value.size()), opts);
      if (!re.ok()) return fmt::format("value {} is not a regular expression: {}", Shown(value), re.error());
      return {};
    }
    // An empty answer here means only that the name is allowed; the value is checked by the flag's
    // Set in ApplyApiConfig.
    case ApiSettable::kOther:
      return {};
  }
  return {};
}

std::vector<std::string> ApplyApiConfig(config::Config& c, const std::map<std::string, std::string>& values,
                                        std::vector<std::string>* warnings) {
  std::vector<std::string> applied;
  auto warn = [warnings](std::string text) {
    if (warnings != nullptr) {
      warnings->push_back(std::move(text));
    } else {
      log::Warn(text);
    }
  };
  for (const auto& [name, value] : values) {
    if (!FindApiSettable(name)) {
      warn(fmt::format("configuration from the API: option {} may not be set by the API; ignored", Shown(name)));
      continue;
    }
    // Skipped without a warning, unlike a refused name.
    if (c.FlagWasSet(name)) continue;  // the host's own sources win
    config::Flag* f = c.Flags().Lookup(name);
    if (f == nullptr) continue;
    // The option's own reader first (its type, its words), then the range, on the value it read.
    const std::string before = f->value->String();
    // The earlier text is put back after a failed Set too, so the result does not depend on what a
    // reader leaves behind. This relies on Set accepting what String returned.
    if (Error err = f->value->Set(value)) {
      warn(fmt::format("configuration from the API: option {}: value {}: {}; ignored", Shown(name), Shown(value),
                       err.Message()));
      (void)f->value->Set(before);
      continue;
    }
    // By now the flag already holds the new value: a digest-queue-size of 200000 may parse,
    // exceeds 100000 here, and is rolled back.
    if (const std::string why = RefuseApiValue(name, f->value->String()); !why.empty()) {
      warn(fmt::format("configuration from the API: option {}: {}; ignored", Shown(name), why));
      (void)f->value->Set(before);
      continue;
    }
    // Reached only after both checks, so a refused value does not mark the option as set.
    f->set = true;
    applied.push_back(name);
  }
  return applied;
}

}  // namespace qm::app
