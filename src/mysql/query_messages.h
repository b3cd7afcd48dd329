// COM_QUERY's payload: with query attributes (CLIENT_QUERY_ATTRIBUTES), a parameter count, a parameter-set
// count of 1 and the attributes come before the statement's text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mysql/payload.h"

namespace qm::mysql {

// An attribute sent with a statement whose name and value are text.
struct QueryAttribute {
  std::string name, value;
};

// Whether the payload starts the way an attribute block does: a statement's text never starts with a
// control byte followed by 0x01, so the shape tells even when the handshake was not seen.
bool LooksLikeQueryAttributes(std::span<const uint8_t> payload);

// The attribute block of a COM_QUERY payload: the attributes whose name and value are text, and where the
// statement's text starts. Malformed when there is no readable block (the text then starts after the
// command byte).
Parsed ParseQueryAttributes(std::span<const uint8_t> payload, std::vector<QueryAttribute>& attributes, size_t& textAt);

}  // namespace qm::mysql
