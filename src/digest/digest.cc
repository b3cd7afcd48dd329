// The plain MD5 functions are marked deprecated in favour of EVP (see Md5Id).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "digest/digest.h"

#include <openssl/md5.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

namespace qm::digest {

namespace {

// ---- module settings --------------------------------------------------------------------------------

struct Settings {
  int64_t maxDigestLen = kMaxDigestLen;
  char nameDelim = '=';
  char tagSep = ' ';
  std::vector<std::string> collapsibleIdPrefix;
  std::set<std::string, std::less<>> blacklistedTags;
};

Settings& S() {
  static Settings s;
  return s;
}

// ---- byte classes -----------------------------------------------------------------------------------

enum : uint8_t {
  kSpace = 1,     // any byte <= 0x20
  kAlnum = 2,     // A-Z a-z 0-9
  kWordB = 4,     // alnum or _
  kHexD = 8,      // 0-9 a-f A-F
  kHexL = 16,     // a-f A-F
  kDigitB = 32,   // 0-9
  kLowerB = 64,   // a-z
  kUpperB = 128,  // A-Z
};

struct ClassTable {
  uint8_t c[256] = {};
  constexpr ClassTable() {
    for (int i = 0; i <= 0x20; i++) c[i] |= kSpace;
    for (int i = '0'; i <= '9'; i++) c[i] |= kAlnum | kWordB | kHexD | kDigitB;
    for (int i = 'a'; i <= 'z'; i++) c[i] |= kAlnum | kWordB | kLowerB;
    for (int i = 'A'; i <= 'Z'; i++) c[i] |= kAlnum | kWordB | kUpperB;
    for (int i = 'a'; i <= 'f'; i++) c[i] |= kHexD | kHexL;
    for (int i = 'A'; i <= 'F'; i++) c[i] |= kHexD | kHexL;
    c[static_cast<int>('_')] |= kWordB;
  }
};
constexpr ClassTable kClass;

// What a word's byte becomes in the digest: letters lower-cased, _ kept, 0 for every other byte.
struct WordOutTable {
  uint8_t c[256] = {};
  constexpr WordOutTable() {
    for (int i = 'a'; i <= 'z'; i++) c[i] = static_cast<uint8_t>(i);
    for (int i = 'A'; i <= 'Z'; i++) c[i] = static_cast<uint8_t>(i + 32);
    c[static_cast<int>('_')] = '_';
  }
};
constexpr WordOutTable kWordOut;

inline bool Is(uint8_t c, uint8_t cls) { return (kClass.c[c] & cls) != 0; }
inline bool IsSpace(uint8_t c) { return c <= 0x20; }
inline bool IsWord(uint8_t c) { return Is(c, kWordB); }
inline bool IsDigit(uint8_t c) { return Is(c, kDigitB); }
inline bool IsLower(uint8_t c) { return Is(c, kLowerB); }
inline bool IsUpper(uint8_t c) { return Is(c, kUpperB); }
inline bool IsLetter(uint8_t c) { return Is(c, kLowerB | kUpperB); }
inline uint8_t ToLower(uint8_t c) { return IsUpper(c) ? static_cast<uint8_t>(c + 32) : c; }

inline bool EqualFold(const uint8_t* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); i++) {
    if (ToLower(a[i]) != ToLower(static_cast<uint8_t>(b[i]))) return false;
  }
  return true;
}

// Subquery nesting deeper than this is digested as plain words instead of by recursion, so that hostile
// text cannot exhaust the stack.
constexpr int kMaxNesting = 64;

// Tag names and values: keep a-z 0-9 _, lower-case A-Z, one _ for each run of other bytes (none leading).
std::string NormalizePlain(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pendingSep = false;
  for (unsigned char c : v) {
    if (IsLower(c) || IsDigit(c) || c == '_') {
      if (pendingSep && !out.empty()) out.push_back('_');
      pendingSep = false;
      out.push_back(static_cast<char>(c));
    } else if (IsUpper(c)) {
      if (pendingSep && !out.empty()) out.push_back('_');
      pendingSep = false;
      out.push_back(static_cast<char>(ToLower(c)));
    } else {
      pendingSep = true;
    }
  }
  if (pendingSep && !out.empty()) out.push_back('_');
  return out;
}

// The collapsing form: keeps the leading part of a value before its generated-looking tail (digits or a
// hex stretch), so that web03 and web07 fall together as w_.
std::string NormalizeCollapsed(std::string_view v) {
  std::string run;
  size_t firstDigit = std::string::npos;
  size_t hexStart = std::string::npos;    // current stretch
  size_t hexAtDigit = std::string::npos;  // the stretch in force at the first digit
  for (unsigned char c : v) {
    bool letter = IsLetter(c);
    if (!(letter || IsDigit(c) || c == '_' || c == ':' || c == '=')) break;
    uint8_t o = (c == ':' || c == '=') ? '_' : ToLower(c);
    size_t pos = run.size();
    if (IsDigit(o)) {
      if (hexStart == std::string::npos) hexStart = pos;
      if (firstDigit == std::string::npos) {
        firstDigit = pos;
        hexAtDigit = hexStart;
      }
    } else if (o >= 'a' && o <= 'f') {
      if (hexStart == std::string::npos) hexStart = pos;
    } else if (IsLower(o)) {
      hexStart = std::string::npos;
    }
    run.push_back(static_cast<char>(o));
  }
  if (run.empty() || IsDigit(static_cast<uint8_t>(run[0]))) return {};
  if (hexStart == 0 && run.size() >= 4) return {};
  size_t cut;
  if (firstDigit != std::string::npos) {
    cut = (hexAtDigit != std::string::npos && hexAtDigit < firstDigit && hexAtDigit > 0) ? hexAtDigit : firstDigit;
  } else if (hexStart != std::string::npos && hexStart > 0 && run.size() - hexStart >= 4) {
    cut = hexStart;
  } else {
    cut = run.size();
  }
  if (cut >= run.size()) return run;
  if (cut > 0 && run[cut - 1] == '_') return run.substr(0, cut);
  return run.substr(0, cut) + "_";
}

// ---- the scanner -------------------------------------------------------------------------------------

// The positions of open and closing parentheses a scan remembers: a handful for nearly every statement, so
// they live in the scanner and only a deeply parenthesised text spills to the heap.
class PositionStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t operator[](size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }
  void push_back(size_t v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);  // spill_ holds the entries from kInline on
    }
    size_++;
  }
  // Only ever shrinks.
  void resize(size_t n) {
    if (n >= size_) return;
    size_ = n;
    spill_.resize(n > kInline ? n - kInline : 0);
  }

 private:
  static constexpr size_t kInline = 16;
  size_t inline_[kInline];
  size_t size_ = 0;
  std::vector<size_t> spill_;
};

// The first byte at or after i (below n) that is q or a backslash; n when there is none. The bytes of a
// string literal are only looked through for its end, so sixteen at a time where the processor allows.
inline size_t FindQuoteOrEscape(const uint8_t* b, size_t i, size_t n, uint8_t q) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8(static_cast<char>(q));
  const __m128i escape = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, escape)));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (i < n && b[i] != q && b[i] != '\\') i++;
  return i;
}

// One digest call over buf[0, len): the outermost one, or a nested one that starts at a subquery's
// "select" and stops at its closing parenthesis. The write position w never passes the read position r
// (each rule emits at most what it consumes), so the digest text is a prefix of the buffer.
class Scanner {
 public:
  Scanner(uint8_t* buf, size_t len, SqlDigestFlags flags, char nameDelim, char tagSep, bool nested, int level,
          std::vector<Tag>& tags)
      : b_(buf),
        flags_(flags),
        nameDelim_(static_cast<uint8_t>(nameDelim)),
        tagSep_(static_cast<uint8_t>(tagSep)),
        nested_(nested),
        level_(level),
        tags_(tags) {
    mysql_ = flags & kMysql;
    pgsql_ = flags & kPgsql;
    ansi_ = flags & kAnsiQuotes;
    alt_ = (mysql_ && !ansi_) ? '"' : 0;
    const int64_t maxLen = settings_.maxDigestLen;
    if (static_cast<int64_t>(len) > maxLen) {
      limit_ = static_cast<size_t>(maxLen);
      n_ = std::min<size_t>(len, static_cast<size_t>(maxLen) + 63);
    } else {
      limit_ = n_ = len;
    }
    const bool truncated = n_ > limit_;
    stripSelect_ = (flags & kStripSelectColumns) || (truncated && (flags & kStripSelectColumnsOnTruncate));
    stripUpdate_ = (flags & kStripUpdateColumns) || (truncated && (flags & kStripUpdateColumnsOnTruncate));
  }

  // Runs the scan; returns the digest length.
  size_t Run();

  size_t consumed = 0;  // nested: input bytes up to the closing parenthesis
  bool closed = false;  // nested: the closing parenthesis was found

 private:
  enum class Strip : uint8_t { kWaiting, kStarted, kDone };

  void Emit(uint8_t c) {
    // Guard of last resort: the rules never write past what they have read; this keeps even a mistaken
    // rule inside the buffer.
    if (w_ < n_) b_[w_++] = c;
  }
  void EmitSpace() {
    if (w_ > 0 && b_[w_ - 1] != ' ') Emit(' ');
  }
  void EmitBytes(const void* p, size_t len) {
    len = std::min(len, n_ - w_);
    std::memmove(b_ + w_, p, len);
    w_ += len;
  }
  bool EndsWith(std::string_view s) const {
    // The last byte first: it rules out nearly every candidate without a call.
    return w_ >= s.size() && b_[w_ - 1] == static_cast<uint8_t>(s.back()) &&
           std::memcmp(b_ + w_ - s.size(), s.data(), s.size()) == 0;
  }
  // Ends with s, with a non-word byte before it and more than `min` bytes... as each rule states.
  bool EndsWithAfterNonWord(std::string_view s, size_t minLen) const {
    return w_ >= minLen && w_ > s.size() && EndsWith(s) && !IsWord(b_[w_ - s.size() - 1]);
  }
  void SkipSpaceTo(size_t end) {
    while (r_ < end && IsSpace(b_[r_])) r_++;
  }

  // End of the string literal opening at pos (past its closing quote; the text's end when unterminated).
  size_t SkipString(size_t pos, uint8_t q, uint8_t alt, bool* terminated = nullptr) const;
  size_t NumberLen(size_t pos) const;
  bool HexLookahead(size_t pos, size_t end) const;
  void HexRun(size_t end);
  bool SkipComment();
  void ParseTags(size_t bodyStart, size_t bodyEnd);
  bool SkipLineComment();
  void QuotedIdentifier();
  void DollarString();
  // Word handling; returns true when the close handling must follow.
  bool Word();
  bool Punctuation(uint8_t c);
  bool InList();
  // Value list; returns 0 to continue directly, 1 for close handling.
  bool ValueList(bool& closing);
  bool ArrayLiteral();
  void ColumnStrip(size_t wordOutStart);
  void CloseHandling();
  // Runs a nested digest at position at; appends its text when it fits. Returns (fits, closed).
  std::pair<bool, bool> Nested(size_t at, size_t& consumedOut);

  const Settings& settings_ = S();  // looked up once: a function-local static costs a check per call
  uint8_t* b_;
  size_t n_ = 0;      // the (possibly cut) text length
  size_t limit_ = 0;  // the length limit
  size_t r_ = 0, w_ = 0;
  SqlDigestFlags flags_;
  bool mysql_, pgsql_, ansi_;
  uint8_t alt_;
  uint8_t nameDelim_, tagSep_;
  bool nested_;
  int level_;
  std::vector<Tag>& tags_;

  int depth_ = 0;
  PositionStack open_, close_;
  bool closing_ = false;
  bool version_ = false;

  bool stripSelect_, stripUpdate_;
  Strip selState_ = Strip::kWaiting, updState_ = Strip::kWaiting;
  size_t selStart_ = 0, updStart_ = 0;
  int selDepth_ = 0, updDepth_ = 0;
  bool updSetSeen_ = false;
  size_t pending_ = 0;  // pending column-strip start (0: none)
};

size_t Scanner::SkipString(size_t pos, uint8_t q, uint8_t alt, bool* terminated) const {
  if (terminated) *terminated = false;
  size_t i = pos + 1;
  for (;;) {
    while ((i = FindQuoteOrEscape(b_, i, n_, q)) < n_ && b_[i] == '\\') i += 2;
    if (i >= n_) {
      if (terminated) *terminated = false;
      return n_;
    }
    if (terminated) *terminated = true;
    i++;  // past the closing quote
    size_t j = i;
    while (j < n_ && IsSpace(b_[j])) j++;
    if (j < n_ && b_[j] == q) {
      i = j + 1;
      continue;
    }
    if (alt != 0 && j < n_ && b_[j] == alt) {
      std::swap(q, alt);
      i = j + 1;
      continue;
    }
    return i;
  }
}

size_t Scanner::NumberLen(size_t pos) const {
  size_t i = pos;
  bool sign = false;
  if (b_[i] == '-' || b_[i] == '+') {
    sign = true;
    i++;
  }
  if (i + 1 < n_ && b_[i] == '0' && (b_[i + 1] == 'x' || b_[i + 1] == 'b')) {
    size_t j = i + 2;
    while (j < n_ && Is(b_[j], kHexD)) j++;
    if (j > i + 2) {
      if (j < n_ && IsWord(b_[j])) return 0;
      return j - pos;
    }
  }
  size_t digits = 0;
  while (i < n_ && IsDigit(b_[i])) i++, digits++;
  if (i < n_ && b_[i] == '.') {
    if (digits == 0 && !sign && w_ > 0 && (b_[w_ - 1] == '?' || IsWord(b_[w_ - 1]))) return 0;
    size_t k = i + 1, frac = 0;
    while (k < n_ && IsDigit(b_[k])) k++, frac++;
    if (digits == 0 && frac == 0) return 0;
    digits += frac;
    i = k;
  }
  if (digits == 0) return 0;
  if (i < n_ && (b_[i] == 'e' || b_[i] == 'E')) {
    size_t k = i + 1;
    if (k < n_ && (b_[k] == '+' || b_[k] == '-')) k++;
    size_t exp = 0;
    while (k < n_ && IsDigit(b_[k])) k++, exp++;
    if (exp > 0) {
      if (k < n_ && IsWord(b_[k])) return 0;
      i = k;
    }
  }
  if (i < n_ && IsWord(b_[i])) return 0;
  return i - pos;
}

bool Scanner::HexLookahead(size_t pos, size_t end) const {
  size_t k = pos;
  while (k < end && Is(b_[k], kHexL)) k++;
  return k < end && IsDigit(b_[k]);
}

void Scanner::HexRun(size_t end) {
  size_t h = 0;
  while (r_ + h < end && Is(b_[r_ + h], kHexD)) h++;
  size_t s = 0;
  while (s < w_ && (Is(b_[w_ - 1 - s], kHexD) || b_[w_ - 1 - s] == '?')) s++;
  if (s > 1 || h > 1 || (s == 1 && b_[w_ - 1] == '?')) w_ -= s;
  Emit('?');
  r_ += h;
}

void Scanner::ParseTags(size_t bodyStart, size_t bodyEnd) {
  size_t end = bodyEnd;
  if (end > bodyStart && IsSpace(b_[end - 1])) end--;
  const bool collapseNames = flags_ & kCollapseTagNames;
  const bool collapseValues = flags_ & kCollapseTagValues;
  size_t p = bodyStart;
  while (p < end) {
    const uint8_t* d = static_cast<const uint8_t*>(std::memchr(b_ + p, nameDelim_, end - p));
    if (!d) return;
    size_t di = static_cast<size_t>(d - b_);
    if (di == p) return;
    size_t ns = di;
    while (ns > p && IsWord(b_[ns - 1])) ns--;
    if (ns == di) {
      p = di + 1;
      continue;
    }
    if (di + 1 < end && b_[di + 1] == nameDelim_) {
      p = di + 2;
      continue;
    }
    size_t vs = di + 1;
    const uint8_t* sep = vs < end ? static_cast<const uint8_t*>(std::memchr(b_ + vs, tagSep_, end - vs)) : nullptr;
    size_t ve = sep ? static_cast<size_t>(sep - b_) : end;
    if (ve > vs) {
      std::string_view rawName(reinterpret_cast<const char*>(b_ + ns), di - ns);
      std::string_view rawValue(reinterpret_cast<const char*>(b_ + vs), ve - vs);
      std::string name = collapseNames ? NormalizeCollapsed(rawName) : NormalizePlain(rawName);
      if (!name.empty() && !settings_.blacklistedTags.contains(name)) {
        std::string value = collapseValues ? NormalizeCollapsed(rawValue) : NormalizePlain(rawValue);
        if (!value.empty()) tags_.push_back(Tag{std::move(name), std::move(value)});
      }
    }
    p = ve;  // after the value (an empty one too)
  }
}

// At "/*" (not "/*!"): harvests tags and skips the comment and the whitespace after it. Returns whether
// whitespace followed.
bool Scanner::SkipComment() {
  const size_t bodyStart = r_ + 2;
  size_t close = std::string::npos;
  for (size_t i = bodyStart; i + 1 < n_; i++) {
    const uint8_t* star = static_cast<const uint8_t*>(std::memchr(b_ + i, '*', n_ - 1 - i));
    if (!star) break;
    i = static_cast<size_t>(star - b_);
    if (b_[i + 1] == '/') {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) {
    r_ = n_;
    return false;
  }
  if (close - bodyStart >= 3) ParseTags(bodyStart, close);
  r_ = close + 2;
  size_t before = r_;
  SkipSpaceTo(limit_);
  return r_ > before;
}

bool Scanner::SkipLineComment() {
  const void* nl = r_ < limit_ ? std::memchr(b_ + r_, '\n', limit_ - r_) : nullptr;
  if (!nl) return false;
  r_ = static_cast<size_t>(static_cast<const uint8_t*>(nl) - b_) + 1;
  SkipSpaceTo(limit_);
  return true;
}

void Scanner::QuotedIdentifier() {
  const uint8_t q = b_[r_];
  bool terminated = false;
  const size_t end = SkipString(r_, q, 0, &terminated);
  const size_t closeQuote = terminated ? end - 1 : end;
  Emit(q);
  const size_t identStart = w_;
  size_t i = r_ + 1;
  int prev = '.';
  const auto& prefixes = settings_.collapsibleIdPrefix;
  while (i < end) {
    if (prev == '.' && !prefixes.empty()) {
      bool matched = false;
      for (const std::string& p : prefixes) {
        if (p.empty() || i + p.size() > closeQuote || !EqualFold(b_ + i, p)) continue;
        EmitBytes(p.data(), p.size());
        i += p.size();
        size_t j = i;
        while (j < end && IsWord(b_[j])) j++;
        if (j > i) Emit('?');
        i = j;
        prev = -1;
        matched = true;
        break;
      }
      if (matched) continue;
    }
    const uint8_t c2 = b_[i];
    const int before = prev;
    prev = c2;
    if (IsDigit(c2) || (Is(c2, kHexL) && before == '_' && HexLookahead(i, end))) {
      r_ = i;
      HexRun(end);
      i = r_;
      continue;
    }
    Emit(ToLower(c2));
    i++;
  }
  r_ = end;
  if (w_ > limit_) w_ = identStart;
}

void Scanner::DollarString() {
  size_t j = r_ + 1;
  while (j < n_ && b_[j] != '$') j++;
  if (j >= n_) {
    r_ = n_;
  } else {
    std::string_view tag(reinterpret_cast<const char*>(b_ + r_), j - r_ + 1);
    std::string_view rest(reinterpret_cast<const char*>(b_ + j + 1), n_ - j - 1);
    size_t at = rest.find(tag);
    r_ = at == std::string_view::npos ? n_ : j + 1 + at + tag.size();
  }
  Emit('?');
}

std::pair<bool, bool> Scanner::Nested(size_t at, size_t& consumedOut) {
  Scanner inner(b_ + at, n_ - at, flags_, static_cast<char>(nameDelim_), static_cast<char>(tagSep_), true, level_ + 1,
                tags_);
  const size_t len = inner.Run();
  consumedOut = inner.consumed;
  if (w_ + len > limit_) return {false, inner.closed};
  std::memmove(b_ + w_, b_ + at, len);
  w_ += len;
  return {true, inner.closed};
}

bool Scanner::Word() {
  // 1. Collapsible prefixes.
  for (const std::string& p : settings_.collapsibleIdPrefix) {
    if (p.empty() || r_ + p.size() >= limit_ || !EqualFold(b_ + r_, p)) continue;
    EmitBytes(p.data(), p.size());
    r_ += p.size();
    size_t j = r_;
    while (j < n_ && IsWord(b_[j])) j++;
    if (j > r_) {
      Emit('?');
      r_ = j;
    }
    return false;
  }
  // 2. Copy the word.
  const size_t outStart = w_;
  {
    // Locals: stores through the byte buffer could otherwise alias the members and force reloads.
    uint8_t* const b = b_;
    const size_t n = n_;
    size_t r = r_, w = w_;  // w <= r < n, so the stores stay inside what has been read
    // Whether the last byte written is _: only then can a-f start a hex run, so the common letter costs
    // one table look-up and one test.
    bool afterUnderscore = w > 0 && b[w - 1] == '_';
    while (r < n) {
      const uint8_t c = b[r];
      const uint8_t out = kWordOut.c[c];
      if (out == 0 || afterUnderscore) {
        if (IsDigit(c) || (afterUnderscore && Is(c, kHexL) && HexLookahead(r, n))) {
          r_ = r, w_ = w;
          HexRun(n);
          r = r_, w = w_;
          afterUnderscore = w > 0 && b[w - 1] == '_';
          continue;
        }
        if (out == 0) break;
      }
      b[w++] = out;
      afterUnderscore = out == '_';
      r++;
    }
    r_ = r, w_ = w;
  }
  // 3. "= null" compares with a value.
  if ((w_ > 5 && EndsWith("=null")) || EndsWith("= null")) {
    b_[w_ - 4] = '?';
    w_ -= 3;
  }
  // 4. Replication slot positions (PostgreSQL).
  if (pgsql_ && w_ - outStart == 17 && std::memcmp(b_ + outStart, "start_replication", 17) == 0 && r_ < limit_) {
    size_t k = r_;
    while (k < limit_ && IsSpace(b_[k])) k++;
    size_t e = k;
    while (e < n_ && !IsSpace(b_[e])) e++;
    if (e > k && !(e - k == 4 && EqualFold(b_ + k, "slot"))) {
      if (e - r_ >= 2) {
        Emit(' ');
        Emit('?');
      } else {
        Emit('?');  // a one-byte token right after the keyword: no room for the blank in place
      }
      r_ = e;
    }
  }
  // 5. A word that crosses the limit is removed.
  if (w_ > limit_) {
    while (w_ > 1) {
      w_--;
      const uint8_t c = b_[w_];
      if (!(IsLower(c) || c == '_' || c == '?')) break;
    }
    return false;
  }
  // 6. Subquery.
  if (w_ - outStart == 6 && outStart != 0 && b_[outStart - 1] == '(' && std::memcmp(b_ + outStart, "select", 6) == 0 &&
      level_ < kMaxNesting) {
    w_ = outStart;
    r_ -= 6;
    std::memcpy(b_ + r_, "select", 6);
    size_t used = 0;
    auto [fits, closed] = Nested(r_, used);
    if (fits && w_ < limit_ && closed) {
      Emit(')');
      depth_--;
      closing_ = true;
    }
    r_ += used + 1;
    return true;
  }
  // 7. Column stripping.
  if (!version_) ColumnStrip(outStart);
  return false;
}

void Scanner::ColumnStrip(size_t wordOutStart) {
  const std::string_view word(reinterpret_cast<const char*>(b_ + wordOutStart), w_ - wordOutStart);
  if (stripSelect_ && selState_ != Strip::kDone) {
    if (selState_ == Strip::kWaiting) {
      if (word == "select") {
        selStart_ = w_;
        selDepth_ = depth_;
        pending_ = selStart_;
        selState_ = Strip::kStarted;
        stripUpdate_ = false;
      } else {
        stripSelect_ = false;
      }
    } else if (depth_ == selDepth_ && word == "from") {
      if (wordOutStart - selStart_ > 11) {
        w_ = selStart_;
        EmitBytes(" <columns> from", 15);
      }
      selState_ = Strip::kDone;
      pending_ = 0;
    }
  }
  if (stripUpdate_ && updState_ != Strip::kDone) {
    if (updState_ == Strip::kWaiting) {
      if (word == "update") {
        updStart_ = w_;
        pending_ = updStart_;
        updState_ = Strip::kStarted;
      } else {
        stripUpdate_ = false;
      }
    } else if (!updSetSeen_) {
      if (depth_ == 0 && word == "set") {
        updStart_ = w_;
        pending_ = updStart_;
        updDepth_ = depth_;
        updSetSeen_ = true;
      }
    } else if (depth_ == updDepth_ && word == "where") {
      if (wordOutStart - updStart_ > 11) {
        w_ = updStart_;
        EmitBytes(" <columns> where", 16);
      }
      updState_ = Strip::kDone;
      pending_ = 0;
    }
  }
}

bool Scanner::InList() {
  open_.push_back(w_);
  bool empty = true;
  while (r_ < limit_) {
    SkipSpaceTo(limit_);
    if (r_ >= limit_) break;
    const uint8_t c = b_[r_];
    if (c == '/' && r_ + 1 < limit_ && b_[r_ + 1] == '*') {
      SkipComment();
      continue;
    }
    if (IsLetter(c)) {
      size_t j = r_;
      while (j < limit_ && IsWord(b_[j])) j++;
      if (empty && j - r_ == 6 && j < limit_ && EqualFold(b_ + r_, "select") && level_ < kMaxNesting) {
        size_t used = 0;
        auto [fits, closed] = Nested(r_, used);
        (void)closed;
        if (fits && w_ < limit_) {
          Emit(')');
          closing_ = true;
        }
        r_ += used + 1;
        break;
      }
      if (j - r_ == 4 && EqualFold(b_ + r_, "null")) {
        empty = false;
      } else {
        EmitBytes(b_ + r_, j - r_);
      }
      r_ = j;
      continue;
    }
    if (size_t len = NumberLen(r_); len > 0) {
      r_ += len;
      empty = false;
      continue;
    }
    if (c == '\'') {
      r_ = SkipString(r_, '\'', alt_);
      empty = false;
      continue;
    }
    if (c == '"' && !ansi_) {
      r_ = SkipString(r_, '"', '\'');
      empty = false;
      continue;
    }
    if (c == '?' || c == ',') {
      r_++;
      empty = false;
      continue;
    }
    if (pgsql_ && c == '$' && r_ + 1 < limit_ && IsDigit(b_[r_ + 1])) {
      r_ += 2;
      while (r_ < limit_ && IsDigit(b_[r_])) r_++;
      empty = false;
      continue;
    }
    if (pgsql_ && c == '(' && r_ + 3 < limit_) {
      size_t k = r_ + 1;
      while (k < limit_ && IsSpace(b_[k])) k++;
      if (k + 1 < limit_ && b_[k] == '$' && IsDigit(b_[k + 1])) {
        k += 2;
        while (k < limit_ && IsDigit(b_[k])) k++;
        while (k < limit_ && IsSpace(b_[k])) k++;
        if (k >= limit_) {
          r_ = limit_;
          empty = false;
          continue;
        }
        if (b_[k] == ')') {
          r_ = k + 1;
          empty = false;
          continue;
        }
      }
    }
    break;
  }
  if (!empty && w_ < limit_) Emit('?');
  if (r_ < limit_ && b_[r_] == ')') {
    r_++;
    Emit(')');
    closing_ = true;
  }
  return true;
}

// Returns false when the scan continues directly (the list ran to the limit).
bool Scanner::ValueList(bool& closing) {
  open_.push_back(w_);
  int count = 1;
  bool empty = true, trailingComma = false;
  while (r_ < limit_) {
    const uint8_t c = b_[r_];
    if ((c == '"' && !ansi_) || c == '\'') {
      r_ = SkipString(r_, c, c == '\'' ? alt_ : '\'');
      empty = false;
      continue;
    }
    if (c == '(') {
      count++;
      trailingComma = false;
      r_++;
      continue;
    }
    if (c == ')') {
      if (count == 0) break;
      count--;
      r_++;
      continue;
    }
    if (c == '/') {
      if (r_ + 2 < limit_ && b_[r_ + 1] == '*') {
        SkipComment();
      } else {
        r_++;
      }
      continue;
    }
    if (c == ',') {
      trailingComma = count == 0;
      r_++;
      continue;
    }
    if (count == 0) {
      if (IsWord(c) || c == '=' || c == '>' || c == '<' || c == '+' || c == '-' || c == '*' || c == '%' ||
          (c == '!' && r_ + 1 < limit_ && b_[r_ + 1] == '='))
        break;
      r_++;
      continue;
    }
    if (c > 0x20) empty = false;
    r_++;
  }
  if (w_ < limit_) {
    if (!empty) Emit('?');
    if (w_ < limit_) {
      Emit(')');
      closing = true;
      if (trailingComma && w_ < limit_) Emit(',');
    }
  }
  if (r_ >= limit_) return false;
  if (IsSpace(b_[r_ - 1])) Emit(' ');
  return true;
}

bool Scanner::ArrayLiteral() {
  int count = 1;
  bool nonEmpty = false;
  while (r_ < limit_) {
    const uint8_t c = b_[r_];
    if (IsDigit(c)) {
      nonEmpty = true;
    } else if (c == '[') {
      count++;
      nonEmpty = true;
    } else if (c == ']') {
      if (--count == 0) break;
    }
    r_++;
  }
  if (nonEmpty) Emit('?');
  if (r_ < limit_) {
    r_++;
    Emit(']');
  }
  return true;
}

bool Scanner::Punctuation(uint8_t c) {
  Emit(c);
  r_++;
  switch (c) {
    case '[':
      if (pgsql_ && ((w_ > 7 && EndsWith("array[") && !IsWord(b_[w_ - 7])) ||
                     (w_ > 8 && EndsWith("array [") && !IsWord(b_[w_ - 8]))))
        return ArrayLiteral();
      return true;
    case '(':
      if ((w_ > 4 && EndsWith("in(") && !IsWord(b_[w_ - 4])) || (w_ > 5 && EndsWith("in (") && !IsWord(b_[w_ - 5])))
        return InList();
      if (EndsWithAfterNonWord("value(", 7) || EndsWithAfterNonWord("field(", 7) ||
          EndsWithAfterNonWord("values(", 8) || EndsWithAfterNonWord("value (", 8) ||
          EndsWithAfterNonWord("field (", 8) || EndsWithAfterNonWord("values (", 9)) {
        bool closing = false;
        bool handle = ValueList(closing);
        closing_ = closing;
        return handle;
      }
      depth_++;
      open_.push_back(w_);
      SkipSpaceTo(limit_);
      return true;
    case ')':
      if (w_ >= 2 && b_[w_ - 2] == ' ') {
        b_[w_ - 2] = ')';
        w_--;
      }
      if (nested_ && depth_ == 0) {
        w_--;  // the digest without the parenthesis
        consumed = r_ - 1;
        closed = true;
        return false;
      }
      depth_--;
      closing_ = true;
      return true;
    case '=':
    case '>':
    case '<':
      break;
    case '!':
    case ':':
      if (!(r_ < limit_ && b_[r_] == '=')) return true;
      break;
    default:
      return true;
  }
  if (w_ >= 2 && b_[w_ - 2] == ' ') {
    b_[w_ - 2] = c;
    w_--;
  }
  SkipSpaceTo(limit_);
  return true;
}

void Scanner::CloseHandling() {
  if (!closing_) return;
  closing_ = false;
  if (!open_.empty() && !close_.empty()) {
    for (ptrdiff_t i = static_cast<ptrdiff_t>(close_.size()) - 1, j = static_cast<ptrdiff_t>(open_.size()) - 1;
         i >= 0 && j >= 0; i--, j--) {
      const size_t a = close_[static_cast<size_t>(i)], bpos = open_[static_cast<size_t>(j)];
      if (a > 0 && bpos > a && a + 1 < w_ && 2 * a >= w_) {
        const size_t d = w_ - a;
        if (std::memcmp(b_ + a - d, b_ + a, d) == 0) {
          w_ = a;
          close_.resize(static_cast<size_t>(i));
          open_.resize(static_cast<size_t>(j));
        }
      }
    }
  }
  close_.push_back(w_);
}

size_t Scanner::Run() {
  if (limit_ == 0) return 0;
  SkipSpaceTo(limit_);
  while (r_ < limit_) {
    const uint8_t c = b_[r_];
    if (IsSpace(c)) {
      EmitSpace();
      SkipSpaceTo(limit_);
      continue;
    }
    switch (c) {
      case '/':
        if (r_ + 1 < limit_ && b_[r_ + 1] == '*') {
          if (r_ + 2 == limit_) goto end;
          if (b_[r_ + 2] == '!') {
            Emit('/'), Emit('*'), Emit('!');
            r_ += 3;
            version_ = true;
            continue;
          }
          if (SkipComment()) EmitSpace();
          continue;
        }
        break;
      case '*':
        if (r_ + 1 < limit_ && b_[r_ + 1] == '/') {
          Emit('*'), Emit('/');
          r_ += 2;
          version_ = false;
          continue;
        }
        break;
      case '-':
        if (r_ + 1 < limit_ && b_[r_ + 1] == '-') {
          if (r_ + 2 >= limit_) goto end;
          if (IsSpace(b_[r_ + 2])) {
            if (!SkipLineComment()) goto end;
            continue;
          }
        }
        break;
      case '#':
        if (mysql_) {
          if (!SkipLineComment()) goto end;
          continue;
        }
        break;
      case 'b':
      case 'B':
      case 'x':
      case 'X':
        if (r_ + 1 < limit_ && b_[r_ + 1] == '\'') {
          r_ = SkipString(r_ + 1, '\'', 0);
          Emit('?');
          continue;
        }
        break;
      case '\'':
        r_ = SkipString(r_, '\'', mysql_ ? alt_ : 0);
        Emit('?');
        continue;
      case '"':
        if (mysql_ && !ansi_) {
          r_ = SkipString(r_, '"', '\'');
          Emit('?');
          continue;
        }
        if (ansi_) {
          QuotedIdentifier();
          continue;
        }
        break;
      case 'N':
      case 'n':
        if (mysql_ && r_ + 1 < limit_ && b_[r_ + 1] == '\'') {
          r_ = SkipString(r_ + 1, '\'', alt_);
          Emit('?');
          continue;
        }
        break;
      case '_':
        if (mysql_ && r_ + 2 < limit_) {
          size_t j = r_ + 1;
          while (j < limit_ && Is(b_[j], kAlnum)) j++;
          if (j > r_ + 1) {
            while (j < limit_ && IsSpace(b_[j])) j++;
            if (j < limit_ && (b_[j] == '\'' || (b_[j] == '"' && !ansi_))) {
              r_ = SkipString(j, b_[j], b_[j] == '\'' ? alt_ : '\'');
              Emit('?');
              continue;
            }
          }
        }
        break;
      case '$':
        if (pgsql_ && (r_ + 1 >= limit_ || !IsDigit(b_[r_ + 1]))) {
          DollarString();
          continue;
        }
        break;
      case '`':
        if (mysql_) {
          QuotedIdentifier();
          continue;
        }
        break;
      default:
        break;
    }
    if (IsDigit(c) || c == '-' || c == '+' || c == '.') {
      if (size_t len = NumberLen(r_); len > 0) {
        if ((c == '-' || c == '+') && w_ > 0) {
          const uint8_t last = b_[w_ - 1];
          if (last == '?' || last == '_' || IsLower(last) || (last == ' ' && w_ > 1 && b_[w_ - 2] == '?')) Emit(c);
        }
        if (w_ < limit_) Emit('?');
        r_ += len;
        continue;
      }
    }
    bool handle;
    if (Is(c, kAlnum)) {
      handle = Word();
    } else {
      handle = Punctuation(c);
      if (closed) return w_;  // a nested digest met its closing parenthesis
    }
    if (handle) CloseHandling();
    closing_ = false;
  }
end:
  if (pending_ > 0) {
    if (limit_ - pending_ >= 10) {
      w_ = pending_;
      EmitBytes(" <columns>", 10);
    } else {
      w_ = pending_;
    }
  }
  if (w_ > 0 && b_[w_ - 1] == ' ') w_--;
  if (nested_) {
    consumed = limit_ - 1;
    closed = false;
  }
  return w_;
}

std::string_view Verb(std::string_view d) {
  size_t i = 0;
  for (;;) {
    while (i < d.size() && (IsSpace(static_cast<uint8_t>(d[i])) || d[i] == '(')) i++;
    if (i + 3 < d.size() && d.compare(i, 3, "/*!") == 0) {
      size_t close = d.find("*/", i + 3);
      if (close == std::string_view::npos) return {};
      i = close + 2;
      continue;
    }
    break;
  }
  const size_t start = i;
  if (i < d.size() && IsLower(static_cast<uint8_t>(d[i]))) {
    i++;
    while (i < d.size() && (IsLower(static_cast<uint8_t>(d[i])) || d[i] == '_')) i++;
  }
  if (i == start) return {};
  if (i < d.size() && static_cast<uint8_t>(d[i]) >= 0x7f) return {};
  return d.substr(start, i - start);
}

}  // namespace

std::string FlagsString(SqlDigestFlags flags) {
  static constexpr const char* kNames[] = {"mysql",
                                           "pgsql",
                                           "ansi_quotes",
                                           "strip_select_columns",
                                           "strip_select_columns_ontruncate",
                                           "strip_update_columns",
                                           "strip_update_columns_ontruncate"};
  std::string out;
  for (int bit = 0; bit < 7; bit++) {
    if (!(flags & (1u << bit))) continue;
    if (!out.empty()) out += " | ";
    out += kNames[bit];
  }
  return out;
}

DigestResult Digest(std::span<char> query, SqlDigestFlags flags, const std::vector<std::string>* tagParams) {
  const Settings& s = S();
  char nameDelim = s.nameDelim, tagSep = s.tagSep;
  if (tagParams && !tagParams->empty() && (*tagParams)[0].size() == 2) {
    nameDelim = (*tagParams)[0][0];
    tagSep = (*tagParams)[0][1];
  }
  DigestResult res;
  Scanner scanner(reinterpret_cast<uint8_t*>(query.data()), query.size(), flags, nameDelim, tagSep, false, 0, res.tags);
  res.length = scanner.Run();
  res.text = std::string_view(query.data(), res.length);
  res.verb = Verb(res.text);
  return res;
}

DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags, const std::vector<std::string>* tagParams) {
  return Digest(query, flags | kMysql, tagParams);
}

bool LeadingVerb(std::string_view query, std::string& verb) {
  const Settings& s = S();
  const auto* b = reinterpret_cast<const uint8_t*>(query.data());
  const size_t n = query.size();
  size_t i = 0;
  while (i < n && IsSpace(b[i])) i++;
  const size_t start = i;
  // A collapsible prefix that the first word starts with would be cut from it; any other leaves it whole.
  for (const std::string& p : s.collapsibleIdPrefix) {
    if (!p.empty() && n - start >= p.size() && EqualFold(b + start, p)) return false;
  }
  while (i < n && IsLetter(b[i])) i++;
  // The word must lie whole inside the digested length, and end at a blank or at the end of the text.
  if (i == start || static_cast<int64_t>(i) > s.maxDigestLen || (i < n && !IsSpace(b[i]))) return false;
  verb.resize(i - start);
  for (size_t k = start; k < i; k++) verb[k - start] = static_cast<char>(ToLower(b[k]));
  return true;
}

OwnedDigest DigestCopy(std::string_view query, SqlDigestFlags flags, const std::vector<std::string>* tagParams) {
  std::string buf(query);
  DigestResult r = Digest(buf, flags, tagParams);
  OwnedDigest out;
  out.verb = std::string(r.verb);
  out.tags = std::move(r.tags);
  buf.resize(r.length);
  out.text = std::move(buf);
  return out;
}

void SetMaxDigestLen(int64_t n) { S().maxDigestLen = (n < 0 || n > kMaxDigestLen) ? kMaxDigestLen : n; }
int64_t MaxDigestLen() { return S().maxDigestLen; }

Error SetTagDelimiters(std::string_view delimiters) {
  if (delimiters.size() != 2) {
    return Error::Format("tag delimiters must be exactly 2 bytes (name/value delimiter, tag separator), got {}",
                         delimiters.size());
  }
  S().nameDelim = delimiters[0];
  S().tagSep = delimiters[1];
  return {};
}

std::string TagDelimiters() { return std::string{S().nameDelim, S().tagSep}; }

void SetCollapsibleIdPrefix(std::vector<std::string> prefixes) { S().collapsibleIdPrefix = std::move(prefixes); }

void SetBlacklistedTags(std::vector<std::string> names) {
  S().blacklistedTags = std::set<std::string, std::less<>>(names.begin(), names.end());
}

void ResetSettings() { S() = Settings{}; }

namespace {

uint64_t Md5Id(std::span<const uint8_t> bytes) {
  // The library's plain MD5 functions rather than its EVP interface: fetching the algorithm through EVP
  // first loads the library's configuration and algorithm tables (about 2 ms, at the first statement of a
  // process), and dispatches every call through a provider; this hash needs neither.
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, bytes.data(), bytes.size());
  MD5_Final(md, &ctx);
  uint64_t id = 0;
  for (int i = 0; i < 8; i++) id = (id << 8) | md[i];
  return id;
}

// The ids of recently seen digest texts, per thread. A server runs a bounded set of statement families, so
// nearly every digest repeats one seen moments before: finding it costs a hash and a comparison of the text,
// an MD5 through the library about ten times as much. Direct-mapped (a newcomer replaces whatever held its
// slot) and bounded: kSlots texts of at most kMaxText bytes per thread, allocated on first use.
class IdCache {
 public:
  // Picks a text's slot: a few multiplications per 8 bytes (the slot's text is compared anyway, so the hash
  // only has to spread the texts of one server's statements).
  static uint64_t SlotHash(std::string_view t) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ t.size();
    size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    uint64_t w = 0;
    if (i < t.size()) std::memcpy(&w, t.data() + i, t.size() - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }

  static constexpr size_t kSlots = 512;  // a power of two
  static constexpr size_t kMaxText = 256;

  uint64_t Get(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.size() > kMaxText) return Md5Id(bytes);
    if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
    Slot& s = slots_[SlotHash(text) & (kSlots - 1)];
    if (!s.used || s.text != text) {
      s.text.assign(text);
      s.id = Md5Id(bytes);
      s.used = true;
    }
    return s.id;
  }

 private:
  struct Slot {
    std::string text;
    uint64_t id = 0;
    bool used = false;
  };
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
  thread_local IdCache cache;
  return cache.Get(bytes);
}

uint64_t IDFromString(std::string_view text) {
  return IDFromBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace qm::digest
