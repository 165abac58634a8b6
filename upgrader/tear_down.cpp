// The program's UI notifier and the tear-down.
#include "upgrader/tear_down.h"

#include <new>

#include "basicUI/basic_ui.h"
#include "libipc/ipc.h"
#include "log/logger.h"

namespace {

// The UI notifier, owned by the program; only the tear-down destroys it.
CBasicUI *g_ui_notifier = nullptr;

}  // namespace

CBasicUI *create_ui_notifier() {
    g_ui_notifier = new (std::nothrow) CBasicUI;
    return g_ui_notifier;
}

void tear_down() {
    ipc_unregister();
    log_close();
    delete g_ui_notifier;
    g_ui_notifier = nullptr;
}
