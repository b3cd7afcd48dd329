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

void MySQLConnectionState::handleWelcomeHostBlocked(std::chrono::nanoseconds t) {
  // The refusal is reported as a failed login of nobody in particular.
  Exchange ex;
  ex.command = COM_CONNECT;
  ex.queryID = GENERIC_LOGIN_QUERYID();
  ex.rq->queryDigest = "login";
  ex.rq->queryText = "LOGIN";
  ex.rq->queryAction = "query";
  ex.rq->queryVerb = "login";
  ex.queryError = kErrHostBlocked;
  ex.requestTimestamp = t;
  ex.responseTimestamp = t + std::chrono::microseconds(1);
  session_.database = kNullDatabase;
  session_.user = kUnknownUser;
  if (const auto& told = settings().LoginEvents) told(LoginBlocked);
  sendEventOneShot(ex, RequestFields::kRelease);
}

bool MySQLConnectionState::handleSpeculativeInitDb(Exchange& ex, const FramedPacket& p) {
  handshakeResponsePacket hs;
  if (p.truncated || ParseHandshakeResponse(p.payload, hs) == Parsed::kMalformed) return false;
  ex.rq->changeDatabase = hs.database.empty() ? kNullDatabase : hs.database;
  ex.rq->changeUser = hs.user.empty() ? kUnknownUser : hs.user;
  log::Debugf("HS pending, user={} db={}", ex.rq->changeUser, ex.rq->changeDatabase);
  return true;
}

bool MySQLConnectionState::handleRealInitDb(Exchange& ex, const FramedPacket& p) {
  // A COM_INIT_DB of an old client can read as a handshake response; it is taken as one.
  if (handleSpeculativeInitDb(ex, p)) return true;
  std::string name;
  if (p.truncated || ParseInitDb(p.payload, name) == Parsed::kMalformed) {
    log::Debug("COM_INIT_DB: no database name");
    return false;
  }
  ex.rq->changeUser = session_.user;
  ex.rq->changeDatabase = std::move(name);
  log::Debugf("HSold pending, user={} db={}", ex.rq->changeUser, ex.rq->changeDatabase);
  return true;
}

void MySQLConnectionState::reportLogin(Exchange& ex) {
  ex.rq->queryDigest = "login";
  ex.queryID = GENERIC_LOGIN_QUERYID();
  ex.rq->queryAction = "query";
  ex.rq->queryVerb = "login";
  if (ex.queryError != 0) {
    session_.database = kNullDatabase;
    session_.user = kUnknownUser;
    if (const auto& told = settings().LoginEvents) told(LoginEventFor(ex.queryError));
  }
  ex.rq->queryText = "LOGIN user=" + ex.rq->changeUser;
  if (!ex.rq->changeDatabase.empty() && ex.rq->changeDatabase != "unknown_database" &&
      ex.rq->changeDatabase != "null_database") {
    ex.rq->queryText += " db=" + ex.rq->changeDatabase;
  }
}

// The answer that ends a login (after however many rounds of authentication the plugins needed) or a
// COM_INIT_DB: OK or ERR.
bool MySQLConnectionState::handleInitDbResponse(Exchange& ex, std::span<const uint8_t> payload, bool login) {
  bool answered = false;
  if (payload.empty()) {
    log::Debug("handleInitDbResponse -- no packet");
  } else if (payload[0] == kAuthOk) {
    answered = true;
  } else if (payload[0] == kAuthErr) {
    errPacket e;
    if (ParseErr(payload, e) == Parsed::kDone && e.code != 0) {
      ex.queryError = e.code;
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
    if (ex.queryError == 0) {
      session_.database = ex.rq->changeDatabase;
      log::Debugf("handleInitDbResponse -- changed to user={} db={}", session_.user, session_.database);
      reportLogin(ex);
    } else {
      log::Debugf("handleInitDbResponse -- ERR changing to db={} errcode={}", ex.rq->changeDatabase, ex.queryError);
      handleCommandRequest(ex, COM_INIT_DB);
    }
  } else if (answered) {
    if (ex.queryError == 0) {
      session_.user = ex.rq->changeUser;
      session_.database = ex.rq->changeDatabase;
      log::Debugf("handleInitDbResponse -- changed to user={} db={}", session_.user, session_.database);
    } else {
      log::Debugf("handleInitDbResponse -- ERR changing to user={} db={} errcode={}", ex.rq->changeUser,
                  ex.rq->changeDatabase, ex.queryError);
    }
    reportLogin(ex);
  }
  ex.rq->changeDatabase.clear();
  ex.rq->changeUser.clear();
  return answered;
}

bool MySQLConnectionState::handleChangeUser(Exchange& ex, const FramedPacket& p) {
  changeUserRequestPacket req;
  if (p.truncated || ParseChangeUser(p.payload, req) == Parsed::kMalformed) return false;
  ex.rq->changeUser = std::move(req.user);
  ex.rq->changeDatabase = std::move(req.database);
  log::Debugf("COM_CHANGE_USER requests user={} database={}", ex.rq->changeUser, ex.rq->changeDatabase);
  return true;
}

// The answer that ends a COM_CHANGE_USER, after however many rounds of authentication the plugins needed.
void MySQLConnectionState::handleChangeUserResponse(Exchange& ex, std::span<const uint8_t> payload) {
  if (ex.rq->changeUser.empty()) {
    ex.rq->changeDatabase.clear();
    return;
  }
  const std::string prefix =
      "COM_CHANGE_USER OnResponse (user=" + ex.rq->changeUser + " db=" + ex.rq->changeDatabase + ") --";
  const int first = payload.empty() ? -1 : payload[0];
  if (first == kAuthOk) {
    // The server keeps the connection (and its id) and starts a fresh session: prepared statements and
    // pending state are gone. The change's one event carries the identity it was requested under.
    log::Debugf("{} OK, DONE", prefix);
    const std::string newUser = ex.rq->changeUser, newDb = ex.rq->changeDatabase;
    sendEventOneShot(ex);
    clearConnState();
    session_.user = newUser;
    session_.database = newDb;
  } else if (first == kAuthErr) {
    errPacket e;
    if (ParseErr(payload, e) == Parsed::kDone && e.code != 0) {
      log::Debugf("{} ERR {}, DONE", prefix, e.code);
      ex.queryError = e.code;
      if (const auto& told = settings().LoginEvents) told(LoginEventFor(ex.queryError));
    } else {
      log::Debugf("{} unreadable ERR, DONE", prefix);
    }
  } else {
    log::Debugf("{} UNKNOWN, DONE", prefix);
  }
  ex.rq->changeUser.clear();
  ex.rq->changeDatabase.clear();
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
  if (session_.connectionId > id32) {
    log::Printf("OnConninfo: connid does not match {}>{}({}) [{}]=[{}]", session_.connectionId, id32, id, d.Name,
                d.Value);
    return;
  }
  const bool newId = id32 != session_.connectionId;
  const bool newUser = ci.user != session_.user && ci.user != "unknown_user" && validUserName(ci.user, false);
  const bool newDb =
      ci.database != session_.database && ci.database != "unknown_database" && validDatabaseName(ci.database);
  if (!newId && !newUser && !newDb) return;
  const std::string u = newUser ? ci.user : "*", db = newDb ? ci.database : "*";
  if (newId && id == id32) {
    log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}][{}][{}]", ci.client, session_.connectionId, session_.user,
                session_.database, id32, u, db);
  } else if (newId) {
    log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [{}({})][{}][{}]", ci.client, session_.connectionId,
                session_.user, session_.database, id32, id, u, db);
  } else {
    log::Debugf("OnConninfo: update {} [{}][{}][{}] -> [*][{}][{}]", ci.client, session_.connectionId, session_.user,
                session_.database, u, db);
  }
  session_.connectionId = id32;
  if (newUser) session_.user = ci.user;
  if (newDb) session_.database = ci.database;
}

}  // namespace qm::mysql
