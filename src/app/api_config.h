// What the agent accepts from and about the API: whether its address may carry the bearer token, and which
// options the configuration the API sends may set.
//
// The API is a remote peer. Whoever answers at its address could otherwise make a root agent create files
// where it chooses, send statement texts to a file of its choosing, or stop the capture; so only tuning
// options (sampling, limits, digest settings, tags, metric breakdowns) may come from it, each within the
// range the agent accepts, and every other name is refused with a warning that names it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "runtime/error.h"

namespace qm::app {

// The verdict on the "api-uri" option. The token travels in every request's Authorization header, so a
// plain-text address is refused, unless it is a loopback address (a local relay, a test), which is allowed
// with a warning.
struct ApiAddressVerdict {
  Error fatal;          // set: the address may not be used
  std::string warning;  // non-empty: usable, but worth a warning
};
ApiAddressVerdict CheckApiAddress(std::string_view uri);

// How an option the API may set is checked before it is applied. Numbers must lie within [min, max];
// regular expressions must compile; other kinds are checked by the option's own reader.
struct ApiSettable {
  std::string_view name;
  enum Kind { kNumber, kRegexp, kOther } kind = kOther;
  double min = 0, max = 0;
};
// The options the API may set, in name order.
const std::vector<ApiSettable>& ApiSettableOptions();
const ApiSettable* FindApiSettable(std::string_view name);

// Why a value from the API is refused: empty when it may be applied.
std::string RefuseApiValue(std::string_view name, std::string_view value);

// Applies the configuration the API sent: options the allow-list does not name, and values outside their
// range or unreadable, are refused with a WARN naming them; options already set by another source keep their
// value. Returns the names that were applied. The warnings go to `warnings` when given (start-up collects
// them until the log is set up), to the log otherwise.
std::vector<std::string> ApplyApiConfig(config::Config& c, const std::map<std::string, std::string>& values,
                                        std::vector<std::string>* warnings = nullptr);

}  // namespace qm::app
