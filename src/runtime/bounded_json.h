// Reading JSON that comes from outside the program (configuration files, API responses, plans from the
// sibling agent) within bounds: a document nested deeper than a small limit is refused while it is read, so
// that nothing that later walks, copies or prints the tree recurses as deep as the input asks; and the number
// of nodes is bounded, so that a body of small values cannot make the tree take many times its own size.
// The library's parser itself keeps its own stack on the heap; the limits are checked from its parser
// callback, before the refused container or value is built.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace qm {

struct JsonLimits {
  int MaxDepth = 64;          // containers open at once, the outermost one included
  size_t MaxNodes = 1 << 17;  // values, containers and member names together
};

// The document, or an error: the parser's own for malformed text, "JSON nested deeper than N levels" or
// "JSON with more than N values" for a document over the limits.
template <typename JsonT>
Result<JsonT> ParseJsonBounded(std::string_view text, const JsonLimits& limits = {}) {
  using Event = typename JsonT::parse_event_t;
  struct Refused {
    std::string what;
  };
  size_t nodes = 0;
  const typename JsonT::parser_callback_t check = [&](int depth, Event event, JsonT&) -> bool {
    // depth counts the containers open around this event: 0 for the outermost container or value.
    if ((event == Event::object_start || event == Event::array_start) && depth >= limits.MaxDepth) {
      throw Refused{fmt::format("JSON nested deeper than {} levels", limits.MaxDepth)};
    }
    if (event != Event::object_end && event != Event::array_end && ++nodes > limits.MaxNodes) {
      throw Refused{fmt::format("JSON with more than {} values", limits.MaxNodes)};
    }
    return true;
  };
  try {
    return JsonT::parse(text.begin(), text.end(), check, true);
  } catch (const Refused& r) {
    return Error(r.what);
  } catch (const typename JsonT::exception& e) {
    return Error(e.what());
  }
}

}  // namespace qm
