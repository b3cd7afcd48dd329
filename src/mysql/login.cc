// Logins and identity: greetings, handshake responses, COM_INIT_DB, COM_CHANGE_USER and identity hints.
#include <algorithm>
#include <charconv>

#include "log/log.h"
#include "mysql/conn_state.h"

namespace qm::mysql {

namespace {

// Error codes of refused logins.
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

}  // namespace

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

bool MySQLConnectionState::handleSpeculativeInitDb(const FramedPacket& p) {
  handshakeResponsePacket hs;
  if (p.truncated || ParseHandshakeResponse(p.payload, hs) == Parsed::kMalformed) return false;
  rq_->changeDatabase = hs.database.empty() ? kNullDatabase : hs.database;
  rq_->changeUser = hs.user.empty() ? kUnknownUser : hs.user;
  log::Debugf("HS pending, user={} db={}", rq_->changeUser, rq_->changeDatabase);
  return true;
}

bool MySQLConnectionState::handleRealInitDb(const FramedPacket& p) {
  // A COM_INIT_DB of an old client can read as a handshake response; it is taken as one.
  if (handleSpeculativeInitDb(p)) return true;
  std::string name;
  if (p.truncated || ParseInitDb(p.payload, name) == Parsed::kMalformed) {
    log::Debug("COM_INIT_DB: no database name");
    return false;
  }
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
bool MySQLConnectionState::handleInitDbResponse(std::span<const uint8_t> payload, bool login) {
  bool answered = false;
  if (payload.empty()) {
    log::Debug("handleInitDbResponse -- no packet");
  } else if (payload[0] == kAuthOk) {
    answered = true;
  } else if (payload[0] == kAuthErr) {
    errPacket e;
    if (ParseErr(payload, e) == Parsed::kDone && e.code != 0) {
      queryError = e.code;
      answered = true;
    } else {
      log::Debug("handleInitDbResponse -- error extracting error packet");
    }
  } else {
    log::Debugf("handleInitDbResponse -- skipping packet {}", payload[0]);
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

bool MySQLConnectionState::handleChangeUser(const FramedPacket& p) {
  changeUserRequestPacket req;
  if (p.truncated || ParseChangeUser(p.payload, req) == Parsed::kMalformed) return false;
  rq_->changeUser = std::move(req.user);
  rq_->changeDatabase = std::move(req.database);
  log::Debugf("COM_CHANGE_USER requests user={} database={}", rq_->changeUser, rq_->changeDatabase);
  return true;
}

// The answer that ends a COM_CHANGE_USER, after however many rounds of authentication the plugins needed.
void MySQLConnectionState::handleChangeUserResponse(std::span<const uint8_t> payload) {
  if (rq_->changeUser.empty()) {
    rq_->changeDatabase.clear();
    return;
  }
  const std::string prefix =
      "COM_CHANGE_USER OnResponse (user=" + rq_->changeUser + " db=" + rq_->changeDatabase + ") --";
  const int first = payload.empty() ? -1 : payload[0];
  if (first == kAuthOk) {
    // The server keeps the connection (and its id) and starts a fresh session: prepared statements and
    // pending state are gone. The change's one event carries the identity it was requested under.
    log::Debugf("{} OK, DONE", prefix);
    const std::string newUser = rq_->changeUser, newDb = rq_->changeDatabase;
    sendEventOneShot();
    clearConnState();
    user = newUser;
    database = newDb;
  } else if (first == kAuthErr) {
    errPacket e;
    if (ParseErr(payload, e) == Parsed::kDone && e.code != 0) {
      log::Debugf("{} ERR {}, DONE", prefix, e.code);
      queryError = e.code;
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
