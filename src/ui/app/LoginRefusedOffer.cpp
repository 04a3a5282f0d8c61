#include "ui/app/LoginRefusedOffer.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "net/UpstreamLogin.h"
#include "ui/app/ConnectionSettings.h"

namespace velm {
namespace {

// While another modal window is open the offer waits this long before it looks again.
constexpr int kRetryMs = 1000;

}  // namespace

TLoginRefusedOffer::TLoginRefusedOffer(QWidget* window) : QObject(window), fWindow(window) {
  SetLoginRefusedHandler([this] {
    QMetaObject::invokeMethod(
        this, [this] { Offer(); }, Qt::QueuedConnection);
  });
  // A refusal during the start-up update came before the window existed.
  QMetaObject::invokeMethod(
      this, [this] { Offer(); }, Qt::QueuedConnection);
}

TLoginRefusedOffer::~TLoginRefusedOffer() {
  SetLoginRefusedHandler(nullptr);
}

void TLoginRefusedOffer::Offer() {
  if (fShowing) return;
  if (QApplication::activeModalWidget()) {
    QTimer::singleShot(kRetryMs, this, [this] { Offer(); });
    return;
  }
  if (!TakeLoginRefusedOffer()) return;
  fShowing = true;
  ShowConnectionSettings(fWindow);
  fShowing = false;
}

}  // namespace velm
