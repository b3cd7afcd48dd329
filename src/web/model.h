// The metric families of the page, built once per scrape from the copies of the figures and written out in
// each format by its own writer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/exposition.h"

namespace qm::web {

enum class Type { Counter, Gauge, Histogram, Info };

struct Series {
  std::vector<std::pair<const char*, std::string>> labels;
  double value = 0;
  const analytics::StatementTotals* histogram = nullptr;  // for Type::Histogram
};

struct Family {
  // Without the "_total" of counters and the "_info" of info metrics; those are added by the writers.
  std::string name;
  Type type = Type::Gauge;
  const char* help = "";
  std::vector<Series> series;
};

struct Page {
  std::vector<Family> families;
  double scale = 1;  // multiplies the statement counts and times (capture subsampling)
};

Page BuildPage(const analytics::StoreSnapshot& store, const AgentFigures& agent);

}  // namespace qm::web
