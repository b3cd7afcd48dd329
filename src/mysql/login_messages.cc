#include "mysql/login_messages.h"

#include <algorithm>

#include "log/log.h"
#include "mysql/capabilities.h"
#include "mysql/commands.h"
#include "mysql/packet.h"
#include "mysql/replies.h"

namespace qm::mysql {

namespace {

// User names: MySQL allows 32 characters, MariaDB 80, stored as 3-byte UTF-8 (so up to 3 bytes each; no
// character beyond U+FFFF).
constexpr size_t kMaxUserNameChars = 80;
constexpr size_t kMaxUserNameBytes = kMaxUserNameChars * 3;

// Decodes one UTF-8 code point at s[i]; invalid bytes give U+FFFD and advance one byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const unsigned char c = s[i];
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    uint32_t cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    if (cp >= 0x80) {
      i += 2;
      return cp;
    }
  } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    uint32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if (cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      i += 3;
      return cp;
    }
  } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  i += 1;
  return 0xFFFD;
}

// The character set that follows the database in a COM_CHANGE_USER.
constexpr size_t kCharsetBytes = 2;
constexpr size_t kMaxPluginNameBytes = 64;

// An authentication plugin's name: lower-case letters, digits and '_' ("mysql_native_password", "ed25519",
// "client_ed25519", "caching_sha2_password", ...).
bool validPluginName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPluginNameBytes) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

bool validDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size();) {
    const uint32_t cp = NextCodePoint(name, i);
    if (cp < 0x20 || cp == '.' || cp == '/' || cp == '\\' || (cp >= 0x7F && cp < 0xC200) || cp >= 0xFFFC) return false;
  }
  return true;
}

bool validUserName(std::string_view name, bool restrictedAscii) {
  if (name.empty() || name.size() > kMaxUserNameBytes) return false;
  if (restrictedAscii) {
    if (name.size() > kMaxUserNameChars) return false;
    for (unsigned char c : name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
        return false;
    }
    return true;
  }
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); chars++) {
    const uint32_t cp = NextCodePoint(name, i);
    if (cp < 0x20 || cp >= 0xFFFC) return false;
  }
  return chars <= kMaxUserNameChars;
}

namespace {

// A handshake response starts with the client's flags and a fifth byte (the 4.1 packet size's first byte,
// or the old protocol's third packet-size byte).
constexpr size_t kHandshakeLeadBytes = 5;
// The old protocol's flags are 2 bytes; the other 3 of the first 5 are the packet size.
constexpr uint32_t kOldProtocolFlags = 0xFFFF;
// A client's connection attributes larger than this are taken for a misread packet.
constexpr uint64_t kMaxConnectAttrsBytes = 10000;

// The response of a client older than 4.1: user, then (with CLIENT_CONNECT_WITH_DB) the scramble and the
// database.
Parsed ParseOldHandshake(PayloadReader& r, uint32_t flags, handshakeResponsePacket& out) {
  if (flags == 0 || (flags & (CLIENT_RESERVED | CLIENT_SECURE_CONNECTION))) return Parsed::kMalformed;
  flags &= kOldProtocolFlags;
  std::string_view user;
  if (!r.CString(user) || !validUserName(user, true)) return Parsed::kMalformed;
  out.user.assign(user);
  if (flags & CLIENT_CONNECT_WITH_DB_FLAG) {
    if (!r.SkipCString()) return Parsed::kMalformed;
    out.database.assign(r.CStringOrRest());
    if (!validDatabaseName(out.database)) return Parsed::kMalformed;
  } else {
    if (!r.AtEnd()) return Parsed::kMalformed;
    out.database = kNullDatabase;
  }
  out.capabilityFlags = flags;
  return Parsed::kDone;
}

// The authentication response of a 4.1 handshake, in the shape the flags say.
bool SkipAuthResponse(PayloadReader& r, uint32_t flags) {
  if (flags & CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA) {
    uint64_t n = 0;
    return r.LenEnc(n) && r.Skip(n);
  }
  if (flags & CLIENT_SECURE_CONNECTION) {
    uint8_t n = 0;
    return r.U8(n) && r.Skip(n);
  }
  return r.SkipCString();
}

// What may follow the database: the plugin's name and the connection attributes, then nothing but zeros.
bool SkipHandshakeTail(PayloadReader& r, uint32_t flags) {
  if (!r.AtEnd() && (flags & CLIENT_PLUGIN_AUTH)) {
    std::string_view plugin;
    if (!r.CString(plugin)) return false;
    if (plugin.empty() && !r.SkipCString()) return false;
  }
  if (!r.AtEnd() && (flags & CLIENT_CONNECT_ATTRS)) {
    uint64_t n = 0;
    if (!r.LenEnc(n) || n > kMaxConnectAttrsBytes || !r.Skip(n)) return false;
  }
  const std::span<const uint8_t> rest = r.Rest();
  return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

Parsed ParseHandshakeResponse(std::span<const uint8_t> payload, handshakeResponsePacket& out) {
  PayloadReader r(payload);
  uint32_t flags = 0;
  if (!r.Le32(flags) || !r.Skip(1)) return Parsed::kMalformed;
  if (!(flags & CLIENT_PROTOCOL_41_FLAG)) return ParseOldHandshake(r, flags, out);
  std::string_view user;
  if (!r.Skip(kHandshakeFixedPart - kHandshakeLeadBytes) || !r.CString(user) || user.empty() ||
      user.size() > kMaxUserNameBytes || !SkipAuthResponse(r, flags)) {
    return Parsed::kMalformed;
  }
  out.user.assign(user);
  if (flags & CLIENT_CONNECT_WITH_DB_FLAG) {
    std::string_view db;
    if (!r.CString(db)) return Parsed::kMalformed;
    out.database = db.empty() ? kNullDatabase : db;
    if (!db.empty() && !validDatabaseName(db)) {
      log::Debugf("handshake response: invalid database name {} capFlags={:x}", str2hex(db), flags);
      return Parsed::kMalformed;
    }
  }
  // Printable UTF-8 of at most 80 characters.
  if (!validUserName(user, false) || user.find('\x7F') != std::string_view::npos) return Parsed::kMalformed;
  if (!SkipHandshakeTail(r, flags)) {
    log::Debugf("handshake response: unreadable tail user=[{}] db=[{}] capFlags={:x}", out.user, out.database, flags);
    return Parsed::kMalformed;
  }
  out.capabilityFlags = flags;
  return Parsed::kDone;
}

Parsed ParseChangeUser(std::span<const uint8_t> payload, changeUserRequestPacket& out) {
  PayloadReader r(payload);
  uint8_t command = 0, scrambleLength = 0;
  std::string_view user, db;
  if (!r.U8(command) || command != COM_CHANGE_USER || !r.CString(user) || !validUserName(user, false) ||
      !r.U8(scrambleLength) || !r.Skip(scrambleLength) || !r.CString(db)) {
    return Parsed::kMalformed;
  }
  if (!db.empty() && !validDatabaseName(db)) return Parsed::kMalformed;
  out.user.assign(user);
  out.database = db.empty() ? kNullDatabase : db;
  // The character set, then maybe the authentication plugin's name (any plugin: its rounds are followed
  // like a login's) and connection attributes.
  if (r.Remaining() == kCharsetBytes) return Parsed::kDone;
  if (!r.Skip(kCharsetBytes)) return Parsed::kMalformed;
  std::string_view plugin;
  if (!r.CString(plugin) || !validPluginName(plugin)) {
    log::Debugf("COM_CHANGE_USER: auth plugin name not found. user=[{}] db=[{}]", out.user, out.database);
    return Parsed::kMalformed;
  }
  return Parsed::kDone;
}

Parsed ParseInitDb(std::span<const uint8_t> payload, std::string& database) {
  PayloadReader r(payload);
  uint8_t command = 0;
  if (!r.U8(command) || command != COM_INIT_DB || r.AtEnd()) return Parsed::kMalformed;
  const std::string_view name = AsText(r.Rest());
  if (!validDatabaseName(name)) return Parsed::kMalformed;
  database.assign(name);
  return Parsed::kDone;
}

namespace {
// A greeting's fixed fields after the version: connection id (4), scramble (8), filler (1); then the lower
// flags (2), character set (1), status (2), upper flags (2), scramble length (1), reserved (6) and MariaDB's
// extended flags (4).
constexpr size_t kGreetingIdAndScramble = 4 + 8 + 1;
constexpr size_t kGreetingCharsetAndStatus = 1 + 2;
constexpr size_t kGreetingBeforeExtended = 1 + 6;
// After the connection id: a version 9 greeting's scramble (a byte at least, and its terminator, which ends
// the packet); a version 10 greeting's scramble, filler, flags, character set and status at least.
constexpr size_t kV9MinAfterId = 2;
constexpr size_t kV10MinAfterId = 16;

// The server's capability flags from a greeting, when it is long enough to carry them.
void ReadServerCapabilities(std::span<const uint8_t> payload, WelcomeResult& w) {
  PayloadReader r(payload);
  std::string_view version;
  uint16_t low = 0, high = 0;
  if (!r.Skip(1) || !r.CString(version) || !r.Skip(kGreetingIdAndScramble) || !r.Le16(low) ||
      !r.Skip(kGreetingCharsetAndStatus) || !r.Le16(high)) {
    return;
  }
  w.haveCapabilities = true;
  w.serverCapabilities = uint32_t(low) | (uint32_t(high) << 16);
  uint32_t ext = 0;
  if (!(w.serverCapabilities & CLIENT_MYSQL) && r.Skip(kGreetingBeforeExtended) && r.Le32(ext)) {
    w.extendedCapabilities = ext;
  }
}
}  // namespace

WelcomeResult ParseGreeting(std::span<const uint8_t> payload) {
  constexpr size_t kMinGreeting = 7;
  if (payload.size() < kMinGreeting) return {};
  const uint8_t version = payload[0];
  if (version == kErrHeader) {
    errPacket e;
    if (ParseErr(payload, e) == Parsed::kDone && e.code == kErrHostBlocked) return {HandshakeTypeBlocked, 0};
    return {};
  }
  if (version != HandshakeTypeV9 && version != HandshakeTypeV10) return {};
  PayloadReader r(payload);
  std::string_view text;
  uint32_t id = 0;
  if (!r.Skip(1) || !r.CString(text) || !r.Le32(id) || id == 0) return {};
  if (version == HandshakeTypeV9) {
    std::string_view scramble;
    if (r.Remaining() < kV9MinAfterId || !r.CString(scramble) || !r.AtEnd()) return {};
  } else if (r.Remaining() < kV10MinAfterId) {
    return {};
  }
  WelcomeResult w{version, id};
  ReadServerCapabilities(payload, w);
  return w;
}

}  // namespace qm::mysql
