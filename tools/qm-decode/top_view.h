// The text of qm-decode top: the header, the family table and the details of one family, as lines cut to a
// width. The full-screen view and the batch report print the same lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qm-decode/top_model.h"

namespace qm::decode::top {

struct Context {
  std::string source;                 // "live on lo", "replay of FILE at 1×"
  std::chrono::nanoseconds clock{0};  // the view's clock: the end of the last closed second
  SortKey sort = SortKey::kLoad;
  bool paused = false;
  bool ended = false;  // the replayed capture is over
};

std::vector<std::string> HeaderLines(const Model& m, const View& v, const Context& c, size_t width);
std::string TableHead(size_t width);
std::string TableRow(const View& v, size_t rank, const Family& f, size_t width);
std::vector<std::string> DetailLines(const View& v, size_t rank, const Family& f, size_t width);
// The text on at most maxLines lines of width columns (control characters as blanks).
std::vector<std::string> Wrap(std::string_view text, size_t width, size_t maxLines);

}  // namespace qm::decode::top
