/*
 * A quit request is a process-wide flag plus a quit call queued on the application. The flag stays
 * set until CancelQuitRequest clears it.
 */
#include "ui/widgets/VelmApplication.h"

#include <QProxyStyle>
#include <atomic>

#include "common/Debug.h"
#include "platform/ExceptionHook.h"
#include "ui/widgets/QtText.h"

namespace velm {

namespace {

std::atomic<bool> gQuitRequested{false};

// Hints come after 200 ms instead of the toolkit's default.
class THintStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return 200;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

TVelmApplication::TVelmApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(UiText("Велмара"));
  // The application takes ownership of the style.
  setStyle(new THintStyle());
}

TVelmApplication::~TVelmApplication() = default;

bool TVelmApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ReportException();
    // The exception is reported, and the event counts as not handled.
    return false;
  }
}

void TVelmApplication::RequestQuit() {
  gQuitRequested = true;
  // Before the application object exists the flag alone stays pending.
  if (QCoreApplication::instance())
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void TVelmApplication::CancelQuitRequest() {
  gQuitRequested = false;
  // This drops every queued call posted to the application object, the pending quit among them.
  QCoreApplication::removePostedEvents(qApp, QEvent::MetaCall);
}

bool TVelmApplication::QuitRequested() {
  return gQuitRequested;
}

}  // namespace velm
