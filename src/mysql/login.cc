// Logins and identity: greetings, handshake responses, COM_INIT_DB, COM_CHANGE_USER and identity hints.
#include <algorithm>
#include <charconv>

#include "log/log.h"
#include "mysql/conn_state.h"

namespace qm::mysql {

namespace {

constexpr uint32_t CLIENT_CONNECT_WITH_DB = 0x0008;
constexpr uint32_t CLIENT_PROTOCOL_41 = 0x0200;
constexpr uint32_t CLIENT_SECURE_CONNECTION = 0x8000;
constexpr uint32_t CLIENT_RESERVED_4000 = 0x4000;
constexpr uint32_t CLIENT_PLUGIN_AUTH = 0x080000;
constexpr uint32_t CLIENT_CONNECT_ATTRS = 0x100000;
constexpr uint32_t CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA = 0x200000;

// Error codes of refused logins.
constexpr uint16_t kErrHostBlocked = 1129;
constexpr uint16_t kErrAccessDenied = 1045;
constexpr uint16_t kErrAccessDeniedNoPassword = 1698;

// First bytes of the server's answers that end an authentication.
constexpr uint8_t kAuthOk = 0x00;
constexpr uint8_t kAuthErr = 0xFF;

LoginEvent LoginEventFor(uint16_t code) {
  if (code == kErrHostBlocked) return LoginBlocked;
  if (code == kErrAccessDenied || code == kErrAccessDeniedNoPassword) return LoginFailed;
  return LoginOtherError;
}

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

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The character set that follows the database in a COM_CHANGE_USER.
constexpr int64_t kCharsetBytes = 2;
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

WelcomeResult ExtractWelcomePacket(TcpReader& r) {
  const tcp::Offset saved = r.Save();
  std::optional<Packet> p = ExtractPacket(r);
  if (!p || p->size() < 7) return {};
  const Packet& b = *p;
  auto le32 = [&](size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
  };
  if (b[0] == 9 || b[0] == 10) {
    const auto nul = std::find(b.begin() + 1, b.end(), 0);
    if (nul == b.end()) return {};
    const size_t versionLen = static_cast<size_t>(nul - b.begin()) - 1;
    const size_t idAt = versionLen + 2;
    if (b[0] == 9) {
      if (b.size() < versionLen + 7 + 1 || idAt + 4 > b.size()) return {};
      const uint32_t id = le32(idAt);
      if (id == 0) return {};
      const auto end = std::find(b.begin() + idAt + 4, b.end(), 0);
      if (end == b.end() || end + 1 != b.end()) return {};
      return {HandshakeTypeV9, id};
    }
    if (b.size() < versionLen + 17 + 1 || idAt + 4 > b.size()) return {};
    const uint32_t id = le32(idAt);
    if (id == 0 || b.size() < idAt + 20) return {};
    return {HandshakeTypeV10, id};
  }
  if (b[0] == 0xFF) {
    r.Load(saved);
    Result<errPacket> e = ExtractErrPacket(r);
    if (e.Ok() && e->code == 1129) return {HandshakeTypeBlocked, 0};
  }
  return {};
}

Result<handshakeResponsePacket> ExtractHandshakeResponse(TcpReader& in) {
  TcpReader r = in;
  HdrExtra h = extractPacketHdrExtraLen(r, 5);
  if (!h.ok) return Error::Eof();
  // The rest of this packet only: a handshake response is one packet.
  const uint32_t payloadLeft = h.remaining;
  if (r.RemainingBytes() < payloadLeft) return Error::Eof();
  const tcp::Offset bodyStart = r.Save();
  auto consumed = [&] {
    TcpReader probe(r.Stream());
    probe.Load(bodyStart);
    return probe.RemainingBytes() - r.RemainingBytes();
  };
  auto left = [&]() -> int64_t { return int64_t(payloadLeft) - int64_t(consumed()); };
  uint32_t flags =
      uint32_t(h.extra[0]) | (uint32_t(h.extra[1]) << 8) | (uint32_t(h.extra[2]) << 16) | (uint32_t(h.extra[3]) << 24);
  handshakeResponsePacket out;
  if (!(flags & CLIENT_PROTOCOL_41)) {
    if (flags == 0 || (flags & (CLIENT_RESERVED_4000 | CLIENT_SECURE_CONNECTION))) return Error::Eof();
    flags &= 0xFFFF;
    // Old protocol: 2 bytes of flags, 3 of max packet size, then the user. The fifth byte read belongs to the
    // packet size; the user starts after it.
    auto user = r.ReadCString(false);
    if (!user) return Error::Eof();
    out.user = Str(*user);
    if (!validUserName(out.user, true)) return Error::Eof();
    if (flags & CLIENT_CONNECT_WITH_DB) {
      if (r.SkipBytes(0) == 0) return Error::Eof();
      auto db = r.ReadCString(true);
      if (!db) return Error::Eof();
      out.database = Str(*db);
      if (!validDatabaseName(out.database)) return Error::Eof();
    } else {
      if (left() != 0) return Error::Eof();
      out.database = "null_database";
    }
    out.capabilityFlags = flags;
    in = r;
    return out;
  }
  if (r.Skip(27)) return Error::Eof();
  auto user = r.ReadCString(false);
  if (!user || user->empty() || user->size() > kMaxUserNameBytes) return Error::Eof();
  out.user = Str(*user);
  if (flags & CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA) {
    Result<uint64_t> n = ExtractLengthEncodedInteger(r);
    if (!n.Ok() || r.Skip(static_cast<int64_t>(*n))) return Error::Eof();
  } else if (flags & CLIENT_SECURE_CONNECTION) {
    Result<uint8_t> n = r.ReadByte();
    if (!n.Ok() || r.Skip(*n)) return Error::Eof();
  } else {
    if (r.SkipBytes(0) == 0) return Error::Eof();
  }
  if (left() < 0) return Error::Eof();
  if (flags & CLIENT_CONNECT_WITH_DB) {
    auto db = r.ReadCString(false);
    if (!db) return Error::Eof();
    out.database = Str(*db);
    if (out.database.empty()) {
      out.database = "null_database";
    } else if (!validDatabaseName(out.database)) {
      return Error(fmt::format("invalid database name {} user {} capFlags={:x}", str2hex(out.database),
                               str2hex(out.user), flags));
    }
  }
  // Printable UTF-8 of at most 80 characters; a one-byte name that is not is taken for another packet.
  if (!validUserName(out.user, false) || out.user.find('\x7F') != std::string::npos) {
    if (out.user.size() == 1) return Error::Eof();
    return Error(
        fmt::format("invalid user name {} db=[{}] capFlags={:x}", str2hex(out.user), str2hex(out.database), flags));
  }
  if (left() > 0 && (flags & CLIENT_PLUGIN_AUTH)) {
    const Result<std::vector<uint8_t>> plugin = r.ReadBytes(0);
    if (!plugin.Ok() || left() < 0) {
      return Error(
          fmt::format("CLIENT_PLUGIN_AUTH EOF user=[{}] db=[{}] capFlags={:x}", out.user, out.database, flags));
    }
    if (plugin->size() == 1) {
      if (!r.ReadBytes(0).Ok() || left() < 0) {
        return Error(
            fmt::format("CLIENT_PLUGIN_AUTH EOF2 user=[{}] db=[{}] capFlags={:x}", out.user, out.database, flags));
      }
    }
  }
  if (left() > 0 && (flags & CLIENT_CONNECT_ATTRS)) {
    Result<uint64_t> n = ExtractLengthEncodedInteger(r);
    if (!n.Ok() || *n > 10000 || int64_t(*n) > left() || r.Skip(static_cast<int64_t>(*n))) {
      return Error(fmt::format("CLIENT_CONNECT_ATTRS keysLen={} err=[{}] user=[{}] db=[{}] capFlags={:x}",
                               n.Ok() ? *n : 0, n.Ok() ? std::string() : n.Err().Message(), out.user, out.database,
                               flags));
    }
  }
  const int64_t remaining = left();
  for (int64_t i = 0; i < remaining; i++) {
    Result<uint8_t> b = r.ReadByte();
    if (!b.Ok() || *b != 0) {
      return Error(fmt::format("remaining={} i={} zero={}!=0 user=[{}] db=[{}] capFlags={:x}", remaining, i,
                               b.Ok() ? *b : 0, out.user, out.database, flags));
    }
  }
  out.capabilityFlags = flags;
  in = r;
  return out;
}

void MySQLConnectionState::handleWelcomeHostBlocked(std::chrono::nanoseconds t, const std::string& client) {
  rq_->queryDigest = "login";
  rq_->queryText = "LOGIN";
  queryID = GENERIC_LOGIN_QUERYID();
  rq_->queryAction = "query";
  rq_->queryVerb = "login";
  database = "null_database";
  user = "unknown_user";
  queryError = 1129;
  if (auto q = settings().LoginEvents) q->Send(LoginBlocked);
  requestTimestamp = t;
  responseTimestamp = t + std::chrono::microseconds(1);
  origin = client;
  command = COM_CONNECT;
  sendEventOneShot();
}

bool MySQLConnectionState::handleSpeculativeInitDb(TcpReader& r) {
  Result<handshakeResponsePacket> hs = ExtractHandshakeResponse(r);
  if (!hs.Ok()) {
    if (!hs.Err().IsEof()) log::Debug("ExtractHandshakeResponse ERR", hs.Err().Message());
    return false;
  }
  rq_->changeDatabase = hs->database.empty() ? "null_database" : hs->database;
  rq_->changeUser = hs->user.empty() ? "unknown_user" : hs->user;
  log::Debugf("HS pending, user={} db={}", rq_->changeUser, rq_->changeDatabase);
  return true;
}

bool MySQLConnectionState::handleRealInitDb(TcpReader& r) {
  if (handleSpeculativeInitDb(r)) return true;
  std::optional<Packet> p = ExtractPacket(r);
  if (!p || p->size() <= 1 || (*p)[0] != 0x02) {
    log::Debug("HSold failed to extract packet");
    return false;
  }
  if (const uint32_t rest = r.RemainingBytes(); rest > 0) {
    log::Debugf("HSold cxn {} error decoding protocol: {} bytes remain in reader", connectionId, rest);
    return false;
  }
  std::string name(p->begin() + 1, p->end());
  if (!validDatabaseName(name)) return false;
  rq_->changeUser = user;
  rq_->changeDatabase = std::move(name);
  log::Debugf("HSold pending, user={} db={}", rq_->changeUser, rq_->changeDatabase);
  return true;
}

void MySQLConnectionState::reportLogin() {
  rq_->queryDigest = "login";
  queryID = GENERIC_LOGIN_QUERYID();
  rq_->queryAction = "query";
  rq_->queryVerb = "login";
  if (queryError != 0) {
    database = "null_database";
    user = "unknown_user";
    if (auto q = settings().LoginEvents) q->Send(LoginEventFor(queryError));
  }
  rq_->queryText = "LOGIN user=" + rq_->changeUser;
  if (!rq_->changeDatabase.empty() && rq_->changeDatabase != "unknown_database" &&
      rq_->changeDatabase != "null_database") {
    rq_->queryText += " db=" + rq_->changeDatabase;
  }
}

// The answer that ends a login (after however many rounds of authentication the plugins needed) or a
// COM_INIT_DB: OK or ERR.
bool MySQLConnectionState::handleInitDbResponse(TcpReader& r, bool login) {
  Result<uint8_t> b = RawPeekPktType(r);
  bool answered = false;
  if (!b.Ok()) {
    log::Debug("handleInitDbResponse -- no packet");
  } else if (*b == kAuthOk) {
    answered = true;
  } else if (*b == kAuthErr) {
    Result<errPacket> e = ExtractErrPacket(r);
    if (e.Ok() && e->code != 0) {
      queryError = e->code;
      answered = true;
    } else {
      log::Debug("handleInitDbResponse -- error extracting error packet", e.Ok() ? Error() : e.Err());
    }
  } else {
    log::Debugf("handleInitDbResponse -- skipping packet {}", *b);
  }
  if (answered && !login) {
    // COM_INIT_DB: a command of a logged-in user. A refusal changes neither the user nor the database and
    // is no failed login.
    if (queryError == 0) {
      database = rq_->changeDatabase;
      log::Debugf("handleInitDbResponse -- changed to user={} db={}", user, database);
      reportLogin();
    } else {
      log::Debugf("handleInitDbResponse -- ERR changing to db={} errcode={}", rq_->changeDatabase, queryError);
      handleCommandRequest(COM_INIT_DB);
    }
  } else if (answered) {
    if (queryError == 0) {
      user = rq_->changeUser;
      database = rq_->changeDatabase;
      log::Debugf("handleInitDbResponse -- changed to user={} db={}", user, database);
    } else {
      log::Debugf("handleInitDbResponse -- ERR changing to user={} db={} errcode={}", rq_->changeUser,
                  rq_->changeDatabase, queryError);
    }
    reportLogin();
  }
  rq_->changeDatabase.clear();
  rq_->changeUser.clear();
  return answered;
}

Result<changeUserRequestPacket> ExtractChangeUserPacket(TcpReader& in) {
  TcpReader r = in;
  Result<uint32_t> len = ExtractPacketHdr(r);
  if (!len.Ok()) return Error::Eof();
  const tcp::Offset bodyStart = r.Save();
  Result<uint8_t> cmd = r.ReadByte();
  if (!cmd.Ok() || *cmd != COM_CHANGE_USER) return Error::Eof();
  changeUserRequestPacket out;
  auto user = r.ReadCString(false);
  if (!user) return Error::Eof();
  out.user = Str(*user);
  if (!validUserName(out.user, false)) return Error("invalid username " + str2hex(out.user));
  if (!extractPascalString(r).Ok()) return Error("skipping hashed password");
  auto db = r.ReadCString(false);
  if (!db) return Error("cannot read database");
  out.database = Str(*db);
  if (out.database.empty()) {
    out.database = "null_database";
  } else if (!validDatabaseName(out.database)) {
    return Error("invalid database name " + str2hex(out.database));
  }
  TcpReader probe(r.Stream());
  probe.Load(bodyStart);
  const int64_t used = int64_t(probe.RemainingBytes()) - int64_t(r.RemainingBytes());
  const int64_t R = int64_t(*len) - used;
  if (R <= 0) return Error("cannot read auth method");
  if (R == kCharsetBytes) {
    if (r.Skip(kCharsetBytes)) return Error::Eof();
  } else {
    // The character set, the authentication plugin's name (any plugin: its rounds are followed like a
    // login's) and maybe connection attributes.
    std::string rest(static_cast<size_t>(R), '\0');
    if (r.Read({reinterpret_cast<uint8_t*>(rest.data()), rest.size()}).second) {
      return Error(fmt::format("cannot read auth method remaining={}", R));
    }
    const std::string_view plugin = std::string_view(rest).substr(kCharsetBytes);
    const size_t nul = plugin.find('\0');
    if (nul == 0 || nul == std::string_view::npos || !validPluginName(plugin.substr(0, nul))) {
      return Error(fmt::format("auth plugin name not found. user=[{}] db=[{}] remaining={} sig={}", out.user,
                               out.database, R, str2hex(rest)));
    }
  }
  in = r;
  return out;
}

bool MySQLConnectionState::handleChangeUser(TcpReader& r) {
  if (rq_->changeUser.empty()) {
    const std::string prefix = "COM_CHANGE_USER OnRequest phase 1 --";
    Result<changeUserRequestPacket> p = ExtractChangeUserPacket(r);
    if (p.Ok()) {
      rq_->changeUser = p->user;
      rq_->changeDatabase = p->database;
      log::Debugf("{} OK requests user={} database={}", prefix, rq_->changeUser, rq_->changeDatabase);
      return true;
    }
    if (!p.Err().IsEof()) log::Debugf("{} ERR {}", prefix, p.Err().Message());
    return false;
  }
  log::Debugf("COM_CHANGE_USER OnRequest phase 2 (user={} db={}) -- client sending identity proof", rq_->changeUser,
              rq_->changeDatabase);
  return true;
}

// The answer that ends a COM_CHANGE_USER, after however many rounds of authentication the plugins needed.
void MySQLConnectionState::handleChangeUserResponse(TcpReader& r) {
  if (rq_->changeUser.empty()) {
    rq_->changeDatabase.clear();
    return;
  }
  const std::string prefix =
      "COM_CHANGE_USER OnResponse (user=" + rq_->changeUser + " db=" + rq_->changeDatabase + ") --";
  Result<uint8_t> b = RawPeekPktType(r);
  if (b.Ok() && *b == kAuthOk) {
    // The server keeps the connection (and its id) and starts a fresh session: prepared statements and
    // pending state are gone. The change's one event carries the identity it was requested under.
    log::Debugf("{} OK, DONE", prefix);
    const std::string newUser = rq_->changeUser, newDb = rq_->changeDatabase;
    sendEventOneShot();
    clearConnState();
    user = newUser;
    database = newDb;
  } else if (b.Ok() && *b == kAuthErr) {
    Result<errPacket> e = ExtractErrPacket(r);
    if (e.Ok() && e->code != 0) {
      log::Debugf("{} ERR {}, DONE", prefix, e->code);
      queryError = e->code;
      if (auto q = settings().LoginEvents) q->Send(LoginEventFor(queryError));
    } else {
      log::Debugf("{} unreadable ERR, DONE", prefix);
    }
  } else {
    log::Debugf("{} UNKNOWN, DONE", prefix);
  }
  rq_->changeUser.clear();
  rq_->changeDatabase.clear();
}

void MySQLConnectionState::OnConninfo(const MetricAgentData& d) {
  const AgentConninfo ci = DecodeMetricAgentConninfo(&d);
  uint64_t id = 0;
  auto [p, ec] = std::from_chars(ci.connectionId.data(), ci.connectionId.data() + ci.connectionId.size(), id);
  if (ci.connectionId.empty() || ec != std::errc() || p != ci.connectionId.data() + ci.connectionId.size() || id == 0) {
    log::Printf("OnConninfo: connid invalid [{}]=[{}]", d.Name, d.Value);
    return;
  }
  const uint32_t id32 = static_cast<uint32_t>(id);
  if (id32 == 0) return;
  if (connectionId > id32) {
    log::Printf("OnConninfo: connid does not match {}>{}({}) [{}]=[{}]", connectionId, id32, id, d.Name, d.Value);
    return;
  }
  const bool newId = id32 != connectionId;
  const bool newUser = ci.user != user && ci.user != "unknown_user" && validUserName(ci.user, false);
  const bool newDb = ci.database != database && ci.database != "unknown_database" && validDatabaseName(ci.database);
  if (!newId && !newUser && !newDb) return;
  const std::string u = newUser ? ci.user : "*", db = newDb ? ci.database : "*";
  if (newId && id == id32) {
    log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}][{}][{}]", ci.client, connectionId, user, database, id32, u,
                db);
  } else if (newId) {
    log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}({})][{}][{}]", ci.client, connectionId, user, database, id32,
                id, u, db);
  } else {
    log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [*][{}][{}]", ci.client, connectionId, user, database, u, db);
  }
  connectionId = id32;
  if (newUser) user = ci.user;
  if (newDb) database = ci.database;
}

}  // namespace qm::mysql
