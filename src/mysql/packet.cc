#include "mysql/packet.h"

#include <array>

#include "log/log.h"

namespace qm::mysql {

const Error& unexpectedValueError() {
  static const Error e("unexpected value");
  return e;
}
const Error& payloadBiggerThanExpectedError() {
  static const Error e("payload bigger than expected");
  return e;
}
const Error& corruptPayload() {
  static const Error e("corrupt payload");
  return e;
}
const Error& payloadTooLong() {
  static const Error e("payload too long");
  return e;
}
const Error& payloadInvalidLen() {
  static const Error e("payload invalid length");
  return e;
}

namespace {
inline uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

HdrExtra extractPacketHdrExtraLen(TcpReader& r, uint32_t extraLen) {
  const tcp::Offset saved = r.Save();
  std::vector<uint8_t> buf(4 + size_t(extraLen));
  auto [n, err] = r.Read(buf);
  if (err) return {};
  const uint32_t len = Le24(buf.data());
  if (len < extraLen || len > kMaxPayload) {
    r.Load(saved);
    return {};
  }
  return {std::vector<uint8_t>(buf.begin() + 4, buf.end()), len - extraLen, true};
}

std::optional<std::vector<uint8_t>> extractPacketHdrPlusExtra(TcpReader& r, uint32_t extraLen) {
  HdrExtra h = extractPacketHdrExtraLen(r, extraLen);
  if (!h.ok) return std::nullopt;
  return std::move(h.extra);
}

Result<uint32_t> ExtractPacketHdr(TcpReader& r) {
  HdrExtra h = extractPacketHdrExtraLen(r, 0);
  if (!h.ok) return Error::Eof();
  return h.remaining;
}

Error SkipPacketHdr(TcpReader& r) { return r.Skip(4); }

std::optional<Packet> ExtractPacket(TcpReader& r) {
  const tcp::Offset saved = r.Save();
  Result<uint32_t> len = ExtractPacketHdr(r);
  if (!len.Ok()) return std::nullopt;
  if (r.CanSkip(*len)) {
    r.Load(saved);
    return std::nullopt;
  }
  Packet p(*len);
  if (r.Read(p).second) {
    r.Load(saved);
    return std::nullopt;
  }
  return p;
}

Result<Packet> ExtractPacketDetailed(TcpReader& r, bool allowRemainingStuff, uint32_t maxPayloadSize) {
  const tcp::Offset saved = r.Save();
  Result<uint32_t> len = ExtractPacketHdr(r);
  if (!len.Ok()) return Error::Eof();
  const uint32_t L = *len;
  if (L == 0) {
    r.Load(saved);
    return payloadInvalidLen();
  }
  if (maxPayloadSize != 0 && L > maxPayloadSize) {
    r.Load(saved);
    return payloadTooLong();
  }
  if (!allowRemainingStuff) {
    const uint32_t R = r.RemainingBytes();
    if (R < L) return Error::Eof();
    if (R > L) return Error(fmt::format("want to read {}, and {} bytes remain in reader", L, R - L));
  }
  Packet p(L);
  if (r.Read(p).second) {
    r.Load(saved);
    return Error::Eof();
  }
  return p;
}

uint32_t SkipPacket(TcpReader& r) {
  const tcp::Offset saved = r.Save();
  Result<uint32_t> len = ExtractPacketHdr(r);
  if (!len.Ok()) return 0;
  if (r.Skip(*len)) {
    r.Load(saved);
    return 0;
  }
  return *len;
}

Error SkipPackets(TcpReader& r, uint64_t n) {
  const tcp::Offset saved = r.Save();
  for (uint64_t i = 0; i < n; i++) {
    Result<uint32_t> len = ExtractPacketHdr(r);
    if (!len.Ok() || r.Skip(*len)) {
      r.Load(saved);
      return Error::Eof();
    }
  }
  return {};
}

bool HasPacket(TcpReader& r) {
  TcpReader copy = r;
  Result<uint32_t> len = ExtractPacketHdr(copy);
  return len.Ok() && copy.CanSkip(*len).Ok();
}

namespace {
Result<std::array<uint8_t, 5>> Peek5(TcpReader& r) {
  std::array<uint8_t, 5> b{};
  if (r.Peek(b).second) return Error::Eof();
  return b;
}
}  // namespace

Result<uint8_t> PeekPktCommand(TcpReader& r) {
  auto b = Peek5(r);
  if (!b.Ok()) return b.Err();
  return (*b)[4];
}

Result<MySQLPacketType> PeekPktType(TcpReader& r) {
  auto b = Peek5(r);
  if (!b.Ok()) return b.Err();
  const uint8_t first = (*b)[4];
  switch (first) {
    case 0x00:
      return PacketTypeOK;
    case 0xFB:
      return PacketTypeLocalInfile;
    case 0xFF:
      return PacketTypeERR;
    case 0xFE:
      return Le24(b->data()) < 9 ? PacketTypeEOF : PacketTypeOther;
    default:
      return PacketTypeOther;
  }
}

Result<uint8_t> RawPeekPktType(TcpReader& r) { return PeekPktCommand(r); }

Result<uint32_t> PeekStmtId(TcpReader& r) {
  uint8_t b[9];
  if (r.Peek(b).second) return Error::Eof();
  return uint32_t(b[5]) | (uint32_t(b[6]) << 8) | (uint32_t(b[7]) << 16) | (uint32_t(b[8]) << 24);
}

Result<uint64_t> ExtractLengthEncodedInteger(TcpReader& r) {
  const tcp::Offset saved = r.Save();
  Result<uint8_t> first = r.ReadByte();
  if (!first.Ok()) return Error::Eof();
  const uint8_t b = *first;
  if (b <= 0xFA) return uint64_t(b);
  uint8_t len = 0;
  switch (b) {
    case 0xFC:
      len = 2;
      break;
    case 0xFD:
      len = 3;
      break;
    case 0xFE:
      len = 8;
      break;
    default:
      r.Load(saved);
      return Error("Unsupported - not RLEint");
  }
  Result<uint64_t> v = r.ReadUnsignedInt_le(len);
  if (!v.Ok()) {
    r.Load(saved);
    return Error::Eof();
  }
  return *v;
}

uint64_t readNumber_uint64(const uint8_t b[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

Result<std::string> extractCString(TcpReader& r) {
  Result<std::vector<uint8_t>> b = r.ReadBytes(0);
  if (!b.Ok()) return Error::Eof();
  return std::string(b->begin(), b->end() - 1);
}

Result<std::string> extractPascalString(TcpReader& r) {
  const tcp::Offset saved = r.Save();
  Result<uint8_t> len = r.ReadByte();
  if (!len.Ok()) return Error::Eof();
  std::string s(*len, '\0');
  if (*len > 0 && r.Read({reinterpret_cast<uint8_t*>(s.data()), s.size()}).second) {
    r.Load(saved);
    return Error::Eof();
  }
  return s;
}

Result<okPacket> ExtractOkPacket(TcpReader& r) {
  TcpReader copy = r;
  HdrExtra h = extractPacketHdrExtraLen(copy, 1);
  if (!h.ok || h.extra[0] != 0x00) return Error::Eof();
  const uint32_t P = h.remaining;
  const uint32_t R = copy.RemainingBytes();
  if (R < P || P < 6) return Error::Eof();
  okPacket ok;
  auto rows = ExtractLengthEncodedInteger(copy);
  if (!rows.Ok()) return Error::Eof();
  auto id = ExtractLengthEncodedInteger(copy);
  if (!id.Ok()) return Error::Eof();
  auto status = copy.ReadUnsignedInt_le(2);
  if (!status.Ok()) return Error::Eof();
  auto warnings = copy.ReadUnsignedInt_le(2);
  if (!warnings.Ok()) return Error::Eof();
  ok.rowsAffected = *rows;
  ok.lastInsertId = *id;
  ok.statusFlags = static_cast<uint16_t>(*status);
  ok.warnings = static_cast<uint16_t>(*warnings);
  const int64_t consumed = int64_t(R) - int64_t(copy.RemainingBytes());
  const int64_t rest = int64_t(P) - consumed;
  if (rest < 0) return Error::Eof();
  if (rest > 0 && copy.Skip(rest)) return Error::Eof();
  if (ok.warnings != 0) log::Debug("Warnings:", ok.warnings);
  r = copy;
  return ok;
}

Result<errPacket> ExtractErrPacket(TcpReader& r) {
  const tcp::Offset saved = r.Save();
  auto extra = extractPacketHdrPlusExtra(r, 9);
  if (!extra) return Error::Eof();
  const auto& b = *extra;
  auto fail = [&]() -> Result<errPacket> {
    r.Load(saved);
    return Error::Eof();
  };
  if (b[0] != 0xFF) return fail();
  errPacket e;
  e.code = Le16(&b[1]);
  if (b[3] == '#') {
    for (int i = 4; i <= 8; i++) {
      if (!((b[i] >= '0' && b[i] <= '9') || (b[i] >= 'A' && b[i] <= 'Z'))) return fail();
    }
    e.state.assign(b.begin() + 4, b.begin() + 9);
  } else if (e.code != 1129) {
    return fail();
  }
  std::string msg(r.RemainingBytes(), '\0');
  if (!msg.empty() && r.Read({reinterpret_cast<uint8_t*>(msg.data()), msg.size()}).second) return fail();
  if (e.code == 1129 && msg.find("blocked") == std::string::npos) return fail();
  e.message = std::move(msg);
  return e;
}

Result<eofPacket> ExtractEofPacket(TcpReader& r) {
  const tcp::Offset saved = r.Save();
  auto extra = extractPacketHdrPlusExtra(r, 5);
  if (!extra) return Error::Eof();
  const auto& b = *extra;
  if (b[0] != 0xFE) {
    r.Load(saved);
    return Error::Eof();
  }
  eofPacket e{Le16(&b[3]), Le16(&b[1])};
  if (e.warnings != 0) log::Debug("Warnings:", e.warnings);
  if (e.statusFlags & SERVER_QUERY_WAS_SLOW) log::Debug("Flag: SERVER_QUERY_WAS_SLOW");
  if (e.statusFlags & SERVER_STATUS_NO_INDEX_USED) log::Debug("Flag: SERVER_STATUS_NO_INDEX_USED");
  if (e.statusFlags & SERVER_STATUS_NO_GOOD_INDEX_USED) log::Debug("Flag: SERVER_STATUS_NO_GOOD_INDEX_USED");
  return e;
}

namespace {
constexpr uint32_t kPrepareOkLength = 12;
constexpr uint32_t kPrepareOkWithMetadataFlag = 13;
}  // namespace

Result<PrepareOk> ExtractPrepareOKPacket(TcpReader& r) {
  // 12 bytes, or 13 when the client negotiated optional result-set metadata (a last "metadata follows"
  // byte, as MySQL 8 servers send it).
  Result<Packet> p = ExtractPacketDetailed(r, true, kPrepareOkWithMetadataFlag);
  if (!p.Ok()) return p.Err();
  const Packet& b = *p;
  if ((b.size() != kPrepareOkLength && b.size() != kPrepareOkWithMetadataFlag) || b[0] != 0x00 || b[9] != 0x00) {
    return corruptPayload();
  }
  PrepareOk ok;
  ok.stmtId = uint32_t(b[1]) | (uint32_t(b[2]) << 8) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 24);
  ok.columns = Le16(&b[5]);
  ok.params = Le16(&b[7]);
  ok.warnings = Le16(&b[10]);
  return ok;
}

std::string str2hex(std::string_view s) {
  if (s.empty()) return "{}";
  std::string text = "{";
  bool replaced = false;
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7E) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('.');
      replaced = true;
    }
  }
  text += "}";
  if (replaced) {
    text += "{";
    for (unsigned char c : s) fmt::format_to(std::back_inserter(text), "{:02x}", c);
    text += "}";
  }
  return text;
}

}  // namespace qm::mysql
