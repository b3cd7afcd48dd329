// Capability flags that decide packet shapes, and what a connection knows of them. A connection learns them
// from its handshake; a connection picked up in the middle infers them from the shapes it sees, and a later
// packet that contradicts an inference corrects it.
#pragma once

#include <cstdint>

namespace qm::mysql {

inline constexpr uint32_t CLIENT_MYSQL = 1u << 0;  // set by MySQL servers; clear on MariaDB (extended flags)
inline constexpr uint32_t CLIENT_CONNECT_WITH_DB_FLAG = 1u << 3;
inline constexpr uint32_t CLIENT_COMPRESS = 1u << 5;
inline constexpr uint32_t CLIENT_PROTOCOL_41_FLAG = 1u << 9;
inline constexpr uint32_t CLIENT_SSL = 1u << 11;
inline constexpr uint32_t CLIENT_RESERVED = 1u << 14;  // never set by a 4.1 client: not an old handshake
inline constexpr uint32_t CLIENT_SECURE_CONNECTION = 1u << 15;
inline constexpr uint32_t CLIENT_MULTI_RESULTS = 1u << 17;
inline constexpr uint32_t CLIENT_PLUGIN_AUTH = 1u << 19;
inline constexpr uint32_t CLIENT_CONNECT_ATTRS = 1u << 20;
inline constexpr uint32_t CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA = 1u << 21;
inline constexpr uint32_t CLIENT_SESSION_TRACK = 1u << 23;
inline constexpr uint32_t CLIENT_DEPRECATE_EOF = 1u << 24;
inline constexpr uint32_t CLIENT_QUERY_ATTRIBUTES = 1u << 27;
// MariaDB's extended capabilities (the second 4 bytes).
inline constexpr uint32_t MARIADB_CLIENT_STMT_BULK_OPERATIONS = 1u << 2;
inline constexpr uint32_t MARIADB_CLIENT_CACHE_METADATA = 1u << 4;

// The size of a handshake response's fixed part (flags, packet size, character set, 23 reserved bytes); an
// SSL request is exactly this and nothing more.
inline constexpr size_t kHandshakeFixedPart = 32;
// Where MariaDB's extended capabilities lie in the fixed part (the last 4 of the reserved bytes).
inline constexpr size_t kHandshakeExtendedAt = 28;

// Whether a capability is known from the handshake, inferred from traffic, or unknown.
enum class Known : uint8_t { kUnknown, kInferred, kNegotiated };

struct Capabilities {
  uint32_t client = 0;    // the client's 4 bytes from its handshake response
  uint32_t server = 0;    // the server's flags from its greeting
  uint32_t extended = 0;  // MariaDB's extended flags both sides set
  Known known = Known::kUnknown;
  // Inferred from traffic when the handshake was not seen (or corrected by it).
  bool deprecateEof = false;
  Known deprecateEofKnown = Known::kUnknown;
  bool queryAttributes = false;
  Known queryAttributesKnown = Known::kUnknown;

  bool Has(uint32_t flag) const { return (client & flag) != 0; }
  bool HasExtended(uint32_t flag) const { return (extended & flag) != 0; }
};

}  // namespace qm::mysql
