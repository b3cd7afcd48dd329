// The build description, kept in a file of its own because it changes with every configuration of the build.
#include "app/options.h"

#ifndef QM_BUILD_DESCRIPTION
#define QM_BUILD_DESCRIPTION "unknown build"
#endif

namespace qm::app {

std::string_view BuildDescription() { return QM_BUILD_DESCRIPTION; }

}  // namespace qm::app
