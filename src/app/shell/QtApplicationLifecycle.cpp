#include "app/shell/QtApplicationLifecycle.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace lw {

void QtApplicationLifecycle::terminate() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  // Queued, so that a call before the loop runs still ends it once it does.
  QMetaObject::invokeMethod(application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace lw
