// The main window's offer of the connection dialog when the upstream proxy has refused the
// login: requests with those credentials are held back from then on, so the player has to
// correct them. The refusal is seen on a proxy worker or the update thread; the offer is made on
// the window's thread, once for each refusal, and not while another modal window is open.
#pragma once

#include <QObject>

class QWidget;

namespace velm {

class TLoginRefusedOffer : public QObject {
 public:
  // Owned by window; installs the core's handler until it is destroyed.
  explicit TLoginRefusedOffer(QWidget* window);
  ~TLoginRefusedOffer() override;

 private:
  void Offer();

  QWidget* fWindow;
  bool fShowing = false;
};

}  // namespace velm
