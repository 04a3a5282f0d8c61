// How the updater tells a failed download: a failure at the upstream proxy is no failure of the
// site, so its own message takes the place of the site message; a failure of the site keeps the
// site message and gets its cause on a line of its own.
#pragma once

#include <string>

#include "net/NetTrouble.h"

namespace velm {

class IUpdateLogger;

void ReportLoadFailure(IUpdateLogger* logger, const TNetTrouble& trouble,
                       const std::string& siteMessage);

}  // namespace velm
