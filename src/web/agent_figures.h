// The agent's own figures for the metrics page, gathered from the components that count them.
#pragma once

#include "web/exposition.h"

namespace qm::web {

AgentFigures CollectAgentFigures();

}  // namespace qm::web
