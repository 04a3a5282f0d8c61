/*
 * Sends a failed download to the logger, either as a single error event or as the site message
 * followed by a capitalised cause line.
 */
#include "update/LoadFailureReport.h"

#include "platform/Encoding.h"
#include "update/UpdateProcessor.h"

namespace velm {

void ReportLoadFailure(IUpdateLogger* logger, const TNetTrouble& trouble,
                       const std::string& siteMessage) {
  if (!logger) return;
  if (trouble.IsProxyCause()) {
    logger->OnEvent(kUpdEventError, Ansi("ошибка: ") + trouble.Text());
    return;
  }
  logger->OnEvent(kUpdEventError, siteMessage);
  std::string cause = trouble.Text();
  // An empty cause leaves only the site message.
  if (cause.empty()) return;
  // For example, a cause of "timeout" becomes the line "Timeout.".
  cause[0] = UpperChar(cause[0]);
  logger->OnEvent(kUpdEventLine, cause + ".");
}

}  // namespace velm
