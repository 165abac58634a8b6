// CBasicUI: display requests as IPC frames to the UI process, after a
// one-time stop of the applications that would otherwise hold the display.
#include "basicUI/basic_ui.h"

#include <unistd.h>

#include <cstdlib>

#include "libipc/ipc.h"
#include "log/logger.h"

namespace {

constexpr const char *BASIC_UI_NAME = "basicUI";
// The banner test spells this version out in full, so a new number here has to be changed there
// too.
constexpr const char *BASIC_UI_VERSION = "1.0.0.12";

// The command of each kill mode; any other mode runs none.
const char *kill_command(int mode) {
    switch (mode) {
    case UI_KILL_MODE_NOFCGI:
        return "/app/scripts/killapps_nofcgi.sh";
    case UI_KILL_MODE_NODCLIENT:
        return "/app/scripts/killapps_nodclient.sh";
    case UI_KILL_MODE_NOAUTOP:
        return "/app/scripts/killapps_noautop.sh";
    // A null command skips only the script: KillAppsOnce still pauses and still marks the step as
    // done.
    default:
        return nullptr;
    }
}

}  // namespace

CBasicUI::CBasicUI() { log_debug("CBasicUI::CBasicUI()"); }

CBasicUI::~CBasicUI() { m_nState = 0; }

int CBasicUI::Init() { return 0; }

void CBasicUI::PrintVersion() {
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", BASIC_UI_NAME, BASIC_UI_VERSION, __DATE__, __TIME__);
}

// The script runs to its end before the pause starts, because system() waits for it. The flag is
// set last, and later calls return at once. It may be called ahead of the first request to spend
// the second early, as the tests do.
int CBasicUI::KillAppsOnce() {
    if (m_bAppsKilled != 0)
        return 0;
    const char *command = kill_command(m_nKillMode);
    if (command != nullptr)
        (void)system(command);  // its status is of no consequence
    sleep(1);
    m_bAppsKilled = 1;
    return 0;
}

// The mode is stored unchecked and read only by the kill step, so it has to be set before the
// first sending call.
int CBasicUI::SetKillMode(int mode) {
    m_nKillMode = mode;
    return 0;
}

int CBasicUI::GetState() { return m_nState; }

// Each request that reaches the UI passes here, so the display is freed before the frame leaves.
// No payload goes along; a request has only its code and two numbers.
void CBasicUI::Send(int code, int param1, int param2) {
    KillAppsOnce();
    (void)ipc_send(UI_PROCESS_ID, code, param1, param2, nullptr, 0);
}

void CBasicUI::ShowInfo(int, int) { log_debug("ShowInfo"); }

void CBasicUI::ShowUpgradingFailedInfo(int) {
    log_debug("ShowUpgradingFailedInfo");
    Send(UI_MSG_UPGRADING_INFO, 0, 0);
}

// The count is dropped, so the UI gets the same frame as from the overload without arguments: code
// 0x360001 with both parameters 0.
void CBasicUI::ShowUpgradingExtInfo(int) {
    log_debug("ShowUpgradingExtInfo count");
    Send(UI_MSG_UPGRADING_INFO, 0, 0);
}

void CBasicUI::ShowUpgradingExtInfo() {
    log_debug("ShowUpgradingExtInfo");
    Send(UI_MSG_UPGRADING_INFO, 0, 0);
}

void CBasicUI::ShowUpgradingFailedInfoWithID(int, int id) {
    log_debug("ShowUpgradingFailedInfoWithID");
    Send(UI_MSG_UPGRADING_INFO, id, 0);
}

// Only this variant fills the second parameter: (0, -192, 3) goes out as -192 and 3, while the
// two-argument overload sends -192 and 0.
void CBasicUI::ShowUpgradingFailedInfoWithID(int, int id, int value) {
    log_debug("ShowUpgradingFailedInfoWithID");
    Send(UI_MSG_UPGRADING_INFO, id, value);
}

void CBasicUI::ShowUpgradingAutopFailedInfoWithID(int id) {
    log_debug("ShowUpgradingAutopFailedInfoWithID");
    Send(UI_MSG_UPGRADING_INFO, id, 0);
}

void CBasicUI::ShowUpgradingAutop2FailedInfoWithID(int, int) {
    log_debug("ShowUpgradingAutop2FailedInfoWithID");
    Send(UI_MSG_UPGRADING_INFO, 0, 0);
}

// The progress is sent as given, with no range check, and the result is 0 even when the send
// fails.
int CBasicUI::SetUpgradingProgressBar(int progress) {
    log_debug("SetUpgradingProgressBar");
    Send(UI_MSG_PROGRESS, progress, 0);
    return 0;
}

int CBasicUI::SetDownloadInfo() {
    log_debug("SetDownloadInfo");
    Send(UI_MSG_DOWNLOAD_INFO, 0, 0);
    return 0;
}

int CBasicUI::ShowDownLoadFailed() {
    log_debug("ShowDownLoadFailed");
    Send(UI_MSG_DOWNLOAD_FAILED, 0, 0);
    return 0;
}

int CBasicUI::ShowDownLoadSuccessful() {
    log_debug("ShowDownLoadSuccessful");
    Send(UI_MSG_DOWNLOAD_SUCCESSFUL, 0, 0);
    return 0;
}

int CBasicUI::SecurityIdle(int) {
    // The test table matches this text letter for letter.
    log_debug("secrity idle");
    return 0;
}

void CBasicUI::EditIPDisplay(int) { log_debug("EditIPDisplay"); }

int CBasicUI::OpenUserSetting(int, int, int) {
    log_debug("OpenUserSetting");
    return 0;
}
