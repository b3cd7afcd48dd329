/*
 * Pins down how SQL text is reduced to a digest: lower case, literals replaced by a question mark,
 * repeated lists folded, the verb picked out and key=value tags collected from comments. Most
 * tests are tables of input and expected result that Check runs through DigestCopy under one set
 * of flags. Length limit, collapsible prefixes, tag blacklist and tag delimiters are settings
 * shared by the whole process, so the fixture resets them around each test. The later tests cover
 * query ids, digesting in place, malformed input, and the agreement between LeadingVerb and the
 * full digest.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <set>

#include "runtime/format.h"

namespace qm::digest {
namespace {

// The tags default to an empty list, so a row that leaves them out also asserts that no tag was
// collected.
struct Case {
  std::string in;
  std::string text;
  std::string verb;
  std::vector<Tag> tags = {};
};

// Streamed into each expectation, so a failure in a long table names the input that caused it.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << Quote(c.in); }

class DigestTest : public ::testing::Test {
 protected:
  // Resetting before as well as after means a test does not depend on what ran earlier in the
  // process.
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }

  // EXPECT rather than ASSERT lets the remaining rows run after one fails. All rows of a call
  // share the flags, so each flag combination needs its own call.
  static void Check(const std::vector<Case>& cases, SqlDigestFlags flags) {
    for (const Case& c : cases) {
      OwnedDigest d = DigestCopy(c.in, flags);
      EXPECT_EQ(d.text, c.text) << c;
      EXPECT_EQ(d.verb, c.verb) << c;
      EXPECT_EQ(d.tags, c.tags) << c;
    }
  }
};

// Digits inside names are replaced too: tbl_123 becomes tbl_? and A1B2 in md5_A1B2 becomes a
// question mark, but deadbeef, which has no digit, stays. NULL counts as a value after an equals
// sign and is kept as a keyword after IS.
TEST_F(DigestTest, MysqlStatements) {
  // A minus sign is read by what stands before it. In "3-2" it follows a number and stays an
  // operator, giving ?-?, while in "a -1" it belongs to the number, giving "a ?". With "x - 1" the
  // blank after it makes it an operator again.
  Check(
      {
          {"SELECT * FROM users WHERE id = 42", "select * from users where id=?", "select"},
          {"select a,b from t where x in (1,2,3) and y='abc'", "select a,b from t where x in (?) and y=?", "select"},
          {"INSERT INTO t (a,b) VALUES (1,'x'),(2,'y')", "insert into t (a,b) values (?)", "insert"},
          {"INSERT INTO t VALUES (1,2),(3,4) ON DUPLICATE KEY UPDATE a=VALUES(a)",
           "insert into t values (?) on duplicate key update a=values(?)", "insert"},
          {"SELECT /* app=billing user=Kiosk */ * FROM t WHERE id=1",
           "select * from t where id=?",
           "select",
           {{"app", "billing"}, {"user", "kiosk"}}},
          {"  SELECT   col1  ,  col2 FROM tbl_123 WHERE a IS NULL", "select col? , col? from tbl_? where a is null",
           "select"},
          {"select * from t where a = NULL", "select * from t where a=?", "select"},
          {"select -5, 3-2, a -1, x - 1", "select ?, ?-?, a ?, x - ?", "select"},
          {"SELECT `Col1`, `tbl_123`.`x` FROM `Db`.`Tbl99` ", "select `col?`, `tbl_?`.`x` from `db`.`tbl?`", "select"},
          {"select x'1F', b'0101', 0x1f, 1.5e10, .5, N'abc', _utf8'abc'", "select ?, ?, ?, ?, ?, ?, ?", "select"},
          {"/*!40101 SET NAMES utf8 */", "/*!? set names utf? */", ""},
          {"SELECT a FROM t # note\nWHERE b = 'it''s'", "select a from t where b=?", "select"},
          {"select * from t where (a,b) in ((1,2),(3,4),(5,6))", "select * from t where (a,b) in ((?,?),(?,?))",
           "select"},
          {"select f(1), f(2), f(3)", "select f(?), f(?)", "select"},
          {"select count(*) from t where a in (x, 1)", "select count(*) from t where a in (x?)", "select"},
          {"SELECT * FROM t WHERE a != 1 AND b <> 2 AND c >= 3 AND d := 4",
           "select * from t where a!=? and b<>? and c>=? and d:=?", "select"},
          {"select field(a, 'x', 'y') from t", "select field(?) from t", "select"},
          {"select * from t where x = (  SELECT  1)", "select * from t where x=(select ?)", "select"},
          {"  (  SELECT 1 )", "(select ?)", "select"},
          {"SeLeCt user_id_1234abcd, hash_deadbeef, md5_A1B2 from t", "select user_id_?, hash_deadbeef, md?_? from t",
           "select"},
          {"select 1 --x", "select ? --x", "select"},
          {"select 'unterminated", "select ?", "select"},
          {"", "", ""},
          {" \t\r\n ", "", ""},
      },
      kMysql);
}

// More spellings of the same families, and rules the table above does not reach.
TEST_F(DigestTest, MoreMysqlRules) {
  // Two dashes start a comment here when a blank follows, whereas the "--x" of the table above is
  // kept as text. Neighbouring string literals such as 'a' 'b' join into one question mark. A byte
  // outside ASCII in the first word leaves the verb empty, though the text is still digested.
  Check(
      {
          {"select 1 -- comment\n, 2", "select ? , ?", "select"},
          {"select 1 -- no newline", "select ?", "select"},
          {"select \"dq\" , 'a' 'b', 'x' \"y\"", "select ? , ?, ?", "select"},
          {"select 'a\\'b', 'c\\\\'", "select ?, ?", "select"},
          {"select _latin1 'x', n'y', X'00', B'1'", "select ?, ?, ?, ?", "select"},
          {"select * from t where id in ( select id from u where v in (1,2) )",
           "select * from t where id in (select id from u where v in (?))", "select"},
          {"select * from t where a in (NULL)", "select * from t where a in (?)", "select"},
          {"select * from t where a in ()", "select * from t where a in ()", "select"},
          {"select 12abc, t.5, 1e5, 1.e3", "select ?, t.?, ?, ?", "select"},
          {"update t set a = 1 where b = 'x'", "update t set a=? where b=?", "update"},
          {"replace into t values(1),(2)", "replace into t values(?)", "replace"},
          {"insert into t values (1),(2),", "insert into t values (?),", "insert"},
          {"INSERT INTO t VALUES (1) , (2) AS new", "insert into t values (?) as new", "insert"},
          {"CALL proc_2(3)", "call proc_?(?)", "call"},
          {"select ((1))", "select ((?))", "select"},
          {"select a from t)", "select a from t)", "select"},
          {"SHOW /* x */ TABLES", "show tables", "show"},
          {"/* leading */ SELECT 1", "select ?", "select"},
          {"/*!50000 select */ 1", "/*!? select */ ?", ""},
          {"select_x is not a verb?", "select_x is not a verb?", "select_x"},
          {"select\xc3\xa9 from t", "select\xc3\xa9 from t", ""},
          {"DELETE FROM t WHERE a=1 /* unterminated", "delete from t where a=?", "delete"},
      },
      kMysql);
}

// Short lists are left readable: two selected columns stay, five are replaced by <columns>. A
// subquery inside the list goes with it, including its own FROM, so the scan must find the FROM of
// the outer statement.
TEST_F(DigestTest, ColumnStripping) {
  Check({{"SELECT a, b, c, d, e FROM t WHERE x=1", "select <columns> from t where x=?", "select"},
         {"SELECT a, b FROM t WHERE x=1", "select a, b from t where x=?", "select"},
         {"SELECT a, (SELECT max(b), min(c), d FROM u) AS z, e FROM t", "select <columns> from t", "select"},
         {"select now() limit 1", "select <columns>", "select"},
         {"select 1", "select", "select"},
         {"update t set a = 1, b = 2, c = 3 where id = 4", "update t set a=?, b=?, c=? where id=?", "update"}},
        kMysql | kStripSelectColumns);
  // The update flag acts on the assignments after SET and keeps the WHERE part. One assignment
  // stays, three are folded, and a SELECT under this flag is untouched.
  Check({{"UPDATE t SET a=1, b=2, c=3 WHERE id=4", "update t set <columns> where id=?", "update"},
         {"UPDATE t SET a=1, b=2, c=3", "update t set <columns>", "update"},
         {"UPDATE t SET a=1 WHERE id=4", "update t set a=? where id=?", "update"},
         {"SELECT a, b, c, d, e FROM t", "select a, b, c, d, e from t", "select"}},
        kMysql | kStripUpdateColumns);
  // Not asked for: nothing is stripped.
  Check({{"SELECT a, b, c, d, e FROM t WHERE x=1", "select a, b, c, d, e from t where x=?", "select"}},
        kMysql | kStripSelectColumnsOnTruncate);
}

// The limit counts bytes of the input, not of the digest. The second row shows it: its full
// digest, "select ? , ?", has 12 characters and would fit in 20, but the input is cut inside the
// string literal, so the second value is not seen.
TEST_F(DigestTest, LengthLimit) {
  SetMaxDigestLen(20);
  // Twenty bytes of the first input end at "FR". The cut word is dropped instead of appearing in
  // the digest as a fragment.
  Check({{"SELECT a, b, c, d FROM some_table WHERE x=1", "select a, b, c, d", "select"},
         {"select 'a string that runs past the limit' , 1", "select ?", "select"}},
        kMysql);
  // The cut falls two letters into the second column, before any FROM. This flag folds the columns
  // just when such a cut happens; ColumnStripping shows it leaving a complete statement alone.
  Check({{"SELECT aaaaaaaaa, bbbbbbbbb, ccccccccc FROM some_table WHERE x=1", "select <columns>", "select"}},
        kMysql | kStripSelectColumnsOnTruncate);
  // Zero is a real limit that empties both text and verb. It differs from a negative value, which
  // selects the maximum.
  SetMaxDigestLen(0);
  Check({{"select 1", "", ""}}, kMysql);
  SetMaxDigestLen(-1);
  EXPECT_EQ(MaxDigestLen(), kMaxDigestLen);
  // Values above the maximum are brought down to it.
  SetMaxDigestLen(int64_t{1} << 40);
  EXPECT_EQ(MaxDigestLen(), kMaxDigestLen);
}

TEST_F(DigestTest, CollapsiblePrefixes) {
  // With the prefix set, whatever follows it is replaced, even letters that would otherwise stay:
  // tmp_xyz becomes tmp_?. Case is ignored and quoted names are covered, but a bare tmp_ has
  // nothing to replace and is kept.
  SetCollapsibleIdPrefix({"tmp_"});
  Check({{"SELECT * FROM TMP_123abc JOIN `tmp_xyz`.t", "select * from tmp_? join `tmp_?`.t", "select"},
         {"select tmp_ from tmp_", "select tmp_ from tmp_", "select"}},
        kMysql);
}

TEST_F(DigestTest, TagsBlacklistAndDelimiters) {
  // Besides the listed key, malformed pairs are dropped: a doubled equals sign, a missing name, a
  // missing value, or a name with punctuation such as "World!". Values are lowercased and a dash
  // becomes an underscore, so D-E_F gives d_e_f.
  SetBlacklistedTags({"user"});
  Check({{"SELECT /* app=billing user=Kiosk  x==y */ 1", "select ?", "select", {{"app", "billing"}}},
         {"SELECT /* App=D-E_F Hello World!=x */ 1", "select ?", "select", {{"app", "d_e_f"}}},
         {"SELECT /* =x a= b=c */ 1", "select ?", "select", {{"b", "c"}}},
         {"SELECT /*a=b*/ 1", "select ?", "select", {{"a", "b"}}},
         {"SELECT /**/ 1 /* a=b */", "select ?", "select", {{"a", "b"}}}},
        kMysql);
  // The first character separates name from value and the second separates tags. A blank no longer
  // ends a tag, which is why "Hello World!" survives as one value, hello_world_.
  ASSERT_TRUE(SetTagDelimiters(":,").Ok());
  Check({{"SELECT /* app:web,route:/a/b,t:Hello World! */ 1",
          "select ?",
          "select",
          {{"app", "web"}, {"route", "a_b"}, {"t", "hello_world_"}}}},
        kMysql);
  // A single character is refused, and the refusal must leave the earlier delimiters in force.
  EXPECT_FALSE(SetTagDelimiters("=").Ok());
  EXPECT_EQ(TagDelimiters(), ":,");
  // Delimiters passed with the call take precedence over the process setting, which is still ":,",
  // so the equals sign splits this tag.
  const std::vector<std::string> override = {"= "};
  OwnedDigest d = DigestCopy("SELECT /* app=x */ 1", kMysql, &override);
  EXPECT_EQ(d.tags, (std::vector<Tag>{{"app", "x"}}));
}

TEST_F(DigestTest, CollapsedTags) {
  // Runs of hex characters that contain a digit shrink to an underscore: in web03 the run is eb03,
  // which leaves w_. A short run without digits stays, as in bad, but the longer beefcafe is
  // folded as well. No second underscore is added after an existing one, so host_42 gives host_.
  struct {
    std::string value, want;
  } cases[] = {{"web03", "w_"}, {"u12345", "u_"},     {"12", ""},           {"deadbeef9", ""},
               {"bad", "bad"},  {"host_42", "host_"}, {"api:v2", "api_v_"}, {"zzzzbeefcafe", "zzzz_"}};
  for (const auto& c : cases) {
    OwnedDigest d = DigestCopy("select /* h=" + c.value + " */ 1", kMysql | kCollapseTagValues);
    std::vector<Tag> want;
    // When nothing but a folded run was there, as in 12 or deadbeef9, the whole tag disappears
    // instead of being kept with an empty value.
    if (!c.want.empty()) want.push_back({"h", c.want});
    EXPECT_EQ(d.tags, want) << c.value;
  }
}

// Without the flag a double-quoted text is a string and becomes a question mark, as in
// MoreMysqlRules. With it the name is kept, lowercased, and its digits are replaced like those of
// any other identifier.
TEST_F(DigestTest, AnsiQuotesMakeDoubleQuotesIdentifiers) {
  Check({{"SELECT \"Col1\" FROM \"T\" WHERE a = 'x'", "select \"col?\" from \"t\" where a=?", "select"}},
        kMysql | kAnsiQuotes);
}

TEST_F(DigestTest, PostgresLexis) {
  // Dollar signs have two readings: $1 is a parameter and gives $?, while $$x$$ and $q$y$q$ are
  // quoted strings and give a plain question mark. The position straight after START_REPLICATION
  // is taken as one value, but in the SLOT form it is read as number, slash, number.
  Check(
      {{"select * from t where a=$1 and b=$$x$$ and c=$q$y$q$", "select * from t where a=$? and b=? and c=?", "select"},
       {"select array[1,2,3], ARRAY ['a'], array[[1],[2]]", "select array[?], array [], array[?]", "select"},
       {"START_REPLICATION 0/16B3748", "start_replication ?", "start_replication"},
       {"START_REPLICATION SLOT s LOGICAL 0/16B3748", "start_replication slot s logical ?/?", "start_replication"},
       {"select * from t where a in ($1, $2)", "select * from t where a in (?)", "select"},
       {"select 'it''s'", "select ?", "select"}},
      kPgsql);
}

TEST_F(DigestTest, RepeatedGroupsKeepAtMostTwo) {
  // A VALUES list folds to a single (?) however many values it holds. Other groups of several
  // values keep their inner shape, and repeats beyond the second are dropped: five pairs leave
  // two, and four calls of g leave two.
  Check({{"insert into t values (1,2)", "insert into t values (?)", "insert"},
         {"select * from t where (a,b) in ((1,2),(3,4),(5,6),(7,8),(9,10))",
          "select * from t where (a,b) in ((?,?),(?,?))", "select"},
         {"select g(1,2), g(3,4), g(5,6), g(7,8)", "select g(?,?), g(?,?)", "select"}},
        kMysql);
}

TEST_F(DigestTest, FlagsString) {
  EXPECT_EQ(FlagsString(0), "");
  EXPECT_EQ(FlagsString(kMysql), "mysql");
  EXPECT_EQ(FlagsString(kMysql | kAnsiQuotes | kStripUpdateColumnsOnTruncate),
            "mysql | ansi_quotes | strip_update_columns_ontruncate");
  // The tag flags have no printed name, so setting just these two looks the same as setting none.
  EXPECT_EQ(FlagsString(kCollapseTagNames | kCollapseTagValues), "");
  // Seven low bits give seven names, joined in a fixed order.
  EXPECT_EQ(FlagsString(0x7f),
            "mysql | pgsql | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
            "strip_update_columns | strip_update_columns_ontruncate");
}

TEST_F(DigestTest, QueryIds) {
  // Fixed values, not a comparison of two calls, so a change to how ids are computed shows up here
  // even if it is consistent.
  EXPECT_EQ(Hex16(IDFromString("")), "d41d8cd98f00b204");
  EXPECT_EQ(Hex16(IDFromString("select ?")), "1fe1379fe2a31b8d");
  // The array has no terminating zero, so the byte version must go by its length alone to match
  // the text version.
  const uint8_t bytes[] = {'s', 'e', 'l', 'e', 'c', 't', ' ', '?'};
  EXPECT_EQ(IDFromBytes(bytes), IDFromString("select ?"));
}

// Ids are remembered per text in a small table whose slots many texts share: far more texts than slots,
// long ones that bypass the table, and texts differing in one byte must each keep their own id.
TEST_F(DigestTest, QueryIdsStayExactWhenRecentIdsAreReused) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; i++) texts.push_back("select c from sbtest" + std::to_string(i) + " where id=?");
  texts.push_back(std::string(300, 'x'));
  // Same length as the text before it and different in the last byte, so an id that depended on
  // length or leading bytes would collide.
  texts.push_back(std::string(299, 'x') + "y");
  std::vector<uint64_t> first;
  for (const auto& t : texts) first.push_back(IDFromString(t));
  std::set<uint64_t> distinct(first.begin(), first.end());
  // A slot that returned the id of another text would make two ids equal and shrink this set.
  EXPECT_EQ(distinct.size(), texts.size());
  // Walking backwards changes which texts are still remembered when each one is asked for again,
  // so both remembered and recomputed ids are compared with the first pass.
  for (size_t i = texts.size(); i-- > 0;) EXPECT_EQ(IDFromString(texts[i]), first[i]) << texts[i];
  EXPECT_EQ(Hex16(IDFromString("select ?")), "1fe1379fe2a31b8d");
  // The repeat right after the same call lets the id come from the table, and it must equal the
  // computed one.
  EXPECT_EQ(Hex16(IDFromString("select ?")), "1fe1379fe2a31b8d");
}

// The digest is written over the input, and both text and verb are views into that buffer. The
// caller must keep buf alive while using the result and can no longer read the original statement
// from it.
TEST_F(DigestTest, InPlaceResultIsAPrefixOfTheBuffer) {
  std::string buf = "SELECT * FROM t WHERE id = 42";
  DigestResult r = CustomDigest(buf, 0);
  EXPECT_EQ(r.text.data(), buf.data());
  EXPECT_EQ(r.text, "select * from t where id=?");
  EXPECT_EQ(r.verb, "select");
  EXPECT_EQ(r.verb.data(), buf.data());
}

// Hostile inputs: nothing crashes, the result stays within the input, and deep nesting is bounded.
TEST_F(DigestTest, HostileInputs) {
  std::vector<std::string> inputs = {
      std::string(1 << 20, '('),
      std::string(1 << 16, ')'),
      [] {
        std::string s;
        // Opens 5000 subqueries and closes none, so the nesting limit and the end of input are
        // both exercised. The next input does the same through IN lists.
        for (int i = 0; i < 5000; i++) s += "(select ";
        return s;
      }(),
      [] {
        std::string s = "select * from t where a in (";
        for (int i = 0; i < 5000; i++) s += "select * from t where a in (";
        return s;
      }(),
      [] {
        static const char kBytes[] = "sel\0ect '\0' \xff\xfe `\x80";
        // The explicit length keeps the embedded zero bytes; built from the pointer alone, the
        // string would stop after "sel".
        return std::string(kBytes, sizeof kBytes - 1);
      }(),
      "select '",
      "select `",
      "/*",
      "/*!",
      "--",
      "-- ",
      "#",
      "'",
      "`",
      "\"",
      "x'",
      "_utf8 '",
      "$",
      "$a",
      "values(",
      "in (",
      "select 0x",
      "select 1e",
      "select .",
      "select -",
      "select =",
      "array[",
  };
  for (SqlDigestFlags f :
       {SqlDigestFlags(kMysql), SqlDigestFlags(kPgsql), SqlDigestFlags(kMysql | kAnsiQuotes | 0x78)}) {
    for (const std::string& in : inputs) {
      // Digest overwrites its buffer, so each flag set needs its own copy of the input.
      std::string buf = in;
      DigestResult r = Digest(buf, f);
      // As the result shares the input's storage, growing past the input would mean writing
      // outside it.
      EXPECT_LE(r.length, in.size());
    }
  }
  std::string deep;
  for (int i = 0; i < 200; i++) deep += "(select ";
  deep += "1";
  OwnedDigest d = DigestCopy(deep, kMysql);
  // Two hundred unclosed levels must still yield the verb of the outermost statement.
  EXPECT_EQ(d.verb, "select");
  EXPECT_LE(d.text.size(), deep.size());
}

// String literals are searched for their end many bytes at a time: an escape or a closing quote at any
// offset around those blocks, and a literal cut off at the end of the text, must read as before.
TEST_F(DigestTest, StringLiteralEndsAtEveryOffset) {
  for (size_t len = 0; len <= 40; len++) {
    // When at equals len no backslash is placed, which covers the plain literal of that length.
    for (size_t at = 0; at <= len; at++) {
      std::string body(len, 'a');
      if (at < len) body[at] = '\\';  // escapes the byte after it (the closing quote when at is the last)
      SCOPED_TRACE("length " + std::to_string(len) + ", backslash at " + std::to_string(at));
      // With length 3 and the backslash at 2, the body is two letters and a backslash, so the
      // closing quote is escaped and the rest of the statement belongs to the literal: "select ?".
      // At 1 it escapes a letter, the quote closes, and the digest is "select ?, ? from t".
      const bool quoteEscaped = at + 1 == len;
      const OwnedDigest d = DigestCopy("SELECT '" + body + "', 1 FROM t", kMysql);
      EXPECT_EQ(d.text, quoteEscaped ? "select ?" : "select ?, ? from t");
      if (!quoteEscaped) {  // a doubled quote continues the literal
        // Skipped when the backslash is last, because it would then escape the first of the two
        // quotes and change what is being tested.
        EXPECT_EQ(DigestCopy("SELECT x FROM t WHERE c = \"" + body + "\"\"b\" AND k = 2", kMysql).text,
                  "select x from t where c=? and k=?");
      }
      // Here the text ends inside the literal, in some rounds right on the backslash, so there is
      // no following byte to skip.
      EXPECT_EQ(DigestCopy("SELECT '" + body, kMysql).text, "select ?");
    }
  }
}

// The verb told from the leading bytes must be the digest's verb whenever it is told at all: the decoder
// relies on it to pass a statement on before (or without) digesting it.
TEST_F(DigestTest, LeadingVerbAgreesWithTheDigest) {
  // A false told means that LeadingVerb declines, not that the statement has no verb; the caller
  // then has to use the digest.
  struct Lead {
    std::string in;
    bool told;
    std::string verb;
  };
  // The verb is told when the first word is plain letters followed by a blank or the end of the
  // text. "SELECT(1)" is declined although its verb looks plain, as are words with a digit, an
  // underscore or a byte outside ASCII.
  const std::vector<Lead> table = {
      {"SELECT c FROM sbtest1 WHERE id=1", true, "select"},
      {" \t\n Insert INTO t VALUES (1)", true, "insert"},
      {"COMMIT", true, "commit"},
      {"begin\n", true, "begin"},
      {"SELECT(1)", false, ""},
      {"(SELECT 1) UNION (SELECT 2)", false, ""},
      {"/* app=web */ SELECT 1", false, ""},
      {"-- x\nSELECT 1", false, ""},
      {"x'41'", false, ""},
      {"_utf8'a'", false, ""},
      {"t1 x", false, ""},
      {"sel_ect 1", false, ""},
      {"SELECT\xc3\xa9", false, ""},
      {"", false, ""},
      {"   ", false, ""},
  };
  for (const Lead& c : table) {
    // A leftover value proves that the verb is replaced and not appended to.
    std::string verb = "stale";
    EXPECT_EQ(LeadingVerb(c.in, verb), c.told) << Quote(c.in);
    if (c.told) {
      EXPECT_EQ(verb, c.verb) << Quote(c.in);
    }
  }

  // Generated statements: pieces that the scanner treats in every way it can, joined at random.
  const std::vector<std::string> pieces = {
      "SELECT",  "select", "Update", "x",      "X",    "b",   "n",        "N",        "_utf8",     "_",
      "t1",      "a_b",    "in",     "values", "null", "=",   "= null",   "(",        ")",         "( select",
      ",",       ";",      " ",      "  ",     "\t",   "\n",  "/*",       "*/",       "/*!",       "/* c */",
      "--",      "-- c\n", "#",      "# c\n",  "'",    "'s'", "\"",       "\"d\"",    "`q`",       "`",
      "1",       "-1",     "+2",     ".5",     "0x1f", "$1",  "\xc3\xa9", "\x7f",     "abc_def01", "e1",
      "key=val", "?",      "*",      "@v",     ":n",   "[",   "]",        "select_c", "union"};
  // LeadingVerb takes no flags, so what it tells has to hold under each of these sets.
  const std::vector<SqlDigestFlags> flagSets = {kMysql, kMysql | kAnsiQuotes, kMysql | kStripSelectColumns,
                                                kMysql | kStripUpdateColumns | kStripSelectColumnsOnTruncate, kPgsql};
  // A fixed seed repeats the same statements on each run of a build, so a failure can be
  // reproduced.
  uint64_t seed = 0x5DEECE66Dull;
  auto next = [&seed](size_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The upper bits are used because the low bits of such a generator repeat after short cycles.
    // n must not be zero.
    return static_cast<size_t>((seed >> 33) % n);
  };
  // The agent's default collapsible prefixes, and prefixes that the generated words do start with.
  const std::vector<std::vector<std::string>> prefixSets = {
      {}, {"temp_", "tmp_", "i_tmp_"}, {"sel", "x"}, {"IN", "b_", "n "}};
  // Counts the statements for which a verb was told, over all settings together.
  size_t told = 0;
  for (size_t set = 0; set < prefixSets.size(); set++) {
    SetCollapsibleIdPrefix(prefixSets[set]);
    // The limit can change the digest's verb: zero empties it, 3 cuts SELECT in the middle and 6
    // ends right behind it. LeadingVerb must take this into account, either by giving the same
    // verb or by declining.
    for (int64_t maxLen : {int64_t{-1}, int64_t{0}, int64_t{3}, int64_t{6}, int64_t{12}}) {
      SetMaxDigestLen(maxLen);
      for (int i = 0; i < 2000; i++) {
        // Half start with a word and a blank, the case that is told; the rest with anything.
        static const std::vector<std::string> words = {"SELECT", "x", "b", "n", "in", "null", "values", "Do"};
        static const std::vector<std::string> blanks = {" ", "\t", "\n", "  "};
        std::string q = next(2) ? words[next(words.size())] + blanks[next(blanks.size())] : "";
        const size_t parts = 1 + next(8);
        for (size_t k = 0; k < parts; k++) q += pieces[next(pieces.size())];
        std::string verb;
        // Declining is allowed for any input, so these statements are not compared.
        if (!LeadingVerb(q, verb)) continue;
        told++;
        for (SqlDigestFlags f : flagSets) {
          EXPECT_EQ(verb, DigestCopy(q, f).verb)
              << Quote(q) << " flags " << f << " max " << maxLen << " prefixes " << set;
        }
      }
    }
  }
  // Out of 40000 statements (4 prefix sets, 5 limits, 2000 each). Without this check a LeadingVerb
  // that declined everything would pass.
  EXPECT_GT(told, 5000u);  // the generator does reach the case that is told
}

TEST_F(DigestTest, LeadingVerbDefersToTheDigestOnlyWhereAPrefixCutsTheFirstWord) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string in;
    bool told;
  };
  // A prefix matters when the statement's first word starts with it, in any case, or when it runs
  // on into the blank, as "select " does. The prefix "selected" is longer than the word and does
  // not match, "temp_" fails against "TEMP 1" at the underscore, and an empty prefix has no
  // effect.
  const std::vector<Case> table = {
      {{"sel"}, "SELECT 1", false},
      {{"SEL"}, "  select 1", false},
      {{"select"}, "select", false},
      {{"select "}, "select 1", false},
      {{"temp_", "tmp_", "i_tmp_"}, "SELECT c FROM temp_12 WHERE id=1", true},
      {{"temp_", "tmp_", "i_tmp_"}, "TEMP 1", true},
      {{"selected"}, "select 1", true},
      {{""}, "select 1", true},
  };
  for (const Case& c : table) {
    // Both LeadingVerb and DigestCopy read this setting, so it must be in place before either is
    // called.
    SetCollapsibleIdPrefix(c.prefixes);
    std::string verb;
    EXPECT_EQ(LeadingVerb(c.in, verb), c.told) << Quote(c.in);
    if (c.told) {
      // The expected verb comes from the digest itself, since agreement between the two is the
      // rule under test.
      EXPECT_EQ(verb, DigestCopy(c.in, kMysql).verb) << Quote(c.in);
    }
  }
}

}  // namespace
}  // namespace qm::digest
