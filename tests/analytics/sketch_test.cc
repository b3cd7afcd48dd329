#include "analytics/sketch.h"

#include <gtest/gtest.h>

namespace qm::analytics {
namespace {

std::vector<size_t> RowLengths(const Sketch& s) {
  std::vector<size_t> out;
  for (const auto& r : s.Rows()) out.push_back(r.size());
  return out;
}

TEST(SketchTest, RowLengthsAreSevenPrimesFromTenSeventhsOfTheSize) {
  const struct {
    int64_t n;
    std::vector<size_t> rows;
    int64_t capacity;
  } cases[] = {
      {1, {2, 3, 5, 7, 11, 13, 17}, 5},
      {120, {173, 179, 181, 191, 193, 197, 199}, 131},
      {128, {191, 193, 197, 199, 211, 223, 227}, 144},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}, 7522},
  };
  for (const auto& c : cases) {
    auto s = Sketch::New(c.n);
    ASSERT_TRUE(s.Ok()) << c.n;
    EXPECT_EQ(RowLengths(*s), c.rows) << c.n;
    EXPECT_EQ(s->Capacity(), c.capacity) << c.n;
  }
  EXPECT_TRUE(Sketch::New(45805).Ok());
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{45806}, int64_t{1} << 40}) {
    auto s = Sketch::New(bad);
    ASSERT_FALSE(s.Ok()) << bad;
    EXPECT_EQ(s.Err().Message(), "NewSketch unsupported size");
  }
}

TEST(SketchTest, GetPrimesFrom) {
  EXPECT_EQ(GetPrimesFrom(0, 3), (std::vector<uint16_t>{2, 3, 5}));
  EXPECT_EQ(GetPrimesFrom(14, 2), (std::vector<uint16_t>{17, 19}));
  EXPECT_EQ(GetPrimesFrom(2, 1), (std::vector<uint16_t>{2}));
  EXPECT_EQ(GetPrimesFrom(65519, 3), (std::vector<uint16_t>{65519, 65521}));
  EXPECT_TRUE(GetPrimesFrom(65530, 7).empty());
  EXPECT_TRUE(GetPrimesFrom(5, 0).empty());
}

TEST(SketchTest, UpdateLookupAndCollisions) {
  auto s = *Sketch::New(128);
  const uint64_t k = 987654321;
  EXPECT_EQ(s.Lookup(k), 0u);
  EXPECT_FALSE(s.Update(k, 5));
  EXPECT_EQ(s.Lookup(k), 5u);
  EXPECT_TRUE(s.Update(k, 6));
  // The product of the seven row lengths maps to the same cell in every row.
  const uint64_t twin = k + 15435587158054859ull;
  EXPECT_EQ(s.Lookup(twin), 6u);
  // A key that shares only some cells with written keys still reads 0.
  EXPECT_EQ(s.Lookup(k + 191), 0u);
  EXPECT_EQ(s.LookupAndUpdate(42, 9), 0u);
  EXPECT_EQ(s.Lookup(42), 9u);
  EXPECT_EQ(s.LookupAndUpdate(42, 11), 9u);
  // The smallest cell wins: a collision can only make a key look more recent.
  s.Update(42 + 191, 3);
  EXPECT_EQ(s.Lookup(42), 3u);
}

TEST(SketchTest, CountDistinctAndString) {
  auto s = *Sketch::New(1);
  for (uint64_t k : {100, 101, 102}) s.Update(k, 100);
  // Rows of 2 and 3 cells cannot keep three keys apart, longer rows can.
  EXPECT_EQ(s.CountDistinct(0), 3);
  EXPECT_EQ(s.CountDistinct(100), 0);
  auto small = *Sketch::New(1);
  small.Update(1, 7);
  EXPECT_EQ(small.String().substr(0, 36), "Modulus 2: [0 7]\nModulus 3: [0 7 0]\n");
}

}  // namespace
}  // namespace qm::analytics
