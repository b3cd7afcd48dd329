// Statement digests: the text of one SQL statement normalised into its fingerprint (literals and value
// lists replaced by ?, keywords and identifiers lower-cased, comments and redundant whitespace dropped,
// digit runs in names replaced), the statement's verb, and name/value tags harvested from comments.
//
// The digest is built in place over the caller's buffer in one forward pass; its text is a prefix of that
// buffer, which the call destroys. Module settings are written once at start-up, before any digest runs.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace qm::digest {

struct Tag {
  std::string Name;
  std::string Value;
  auto operator<=>(const Tag&) const = default;
};

using SqlDigestFlags = uint16_t;
inline constexpr SqlDigestFlags kMysql = 0x0001;
inline constexpr SqlDigestFlags kPgsql = 0x0002;
inline constexpr SqlDigestFlags kAnsiQuotes = 0x0004;
inline constexpr SqlDigestFlags kStripSelectColumns = 0x0008;
inline constexpr SqlDigestFlags kStripSelectColumnsOnTruncate = 0x0010;
inline constexpr SqlDigestFlags kStripUpdateColumns = 0x0020;
inline constexpr SqlDigestFlags kStripUpdateColumnsOnTruncate = 0x0040;
inline constexpr SqlDigestFlags kCollapseTagNames = 0x0080;
inline constexpr SqlDigestFlags kCollapseTagValues = 0x0100;

// Printed names of bits 0 to 6, joined by " | ".
std::string FlagsString(SqlDigestFlags flags);

struct DigestResult {
  size_t length = 0;      // the digest text is the first `length` bytes of the buffer
  std::string_view text;  // view of that prefix
  std::string_view verb;  // view into the digest text; empty when there is none
  std::vector<Tag> tags;  // in text order
};

// Digests the statement in `query` (overwritten). When tagParams is given and its first element has exactly
// two bytes, that element replaces the tag delimiters for this call.
DigestResult Digest(std::span<char> query, SqlDigestFlags flags, const std::vector<std::string>* tagParams = nullptr);
// The MySQL entry: Digest with the mysql bit added.
DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags,
                          const std::vector<std::string>* tagParams = nullptr);

// The verb Digest reports for `query`, told from the leading bytes alone, without normalising the rest: when
// the statement starts (after blanks) with a run of ASCII letters that a blank or its end follows, that run
// lower-cased is written to `verb` and true returned. Otherwise (any other start, or a collapsible prefix
// that the first word starts with, which changes it) false: only the whole digest can tell.
bool LeadingVerb(std::string_view query, std::string& verb);

// Convenience for callers that hold a copy of the text: the digest as owned strings.
struct OwnedDigest {
  std::string text;
  std::string verb;
  std::vector<Tag> tags;
};
OwnedDigest DigestCopy(std::string_view query, SqlDigestFlags flags,
                       const std::vector<std::string>* tagParams = nullptr);

// Module settings (start-up only).
inline constexpr int64_t kMaxDigestLen = 2147483583;  // 2^31 - 65
// A value from 0 to kMaxDigestLen is taken as is; a negative or larger one selects kMaxDigestLen.
void SetMaxDigestLen(int64_t n);
int64_t MaxDigestLen();
// Exactly two bytes: the name/value delimiter, then the tag separator. Anything else is refused.
Error SetTagDelimiters(std::string_view delimiters);
std::string TagDelimiters();
void SetCollapsibleIdPrefix(std::vector<std::string> prefixes);
void SetBlacklistedTags(std::vector<std::string> names);
// Back to the defaults (tests).
void ResetSettings();

// The query id: the first 8 bytes of the MD5 of the digest text, read big-endian.
uint64_t IDFromBytes(std::span<const uint8_t> bytes);
uint64_t IDFromString(std::string_view text);

}  // namespace qm::digest
