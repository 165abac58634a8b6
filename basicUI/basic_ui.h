// The upgrader's handle on the display: each request becomes one IPC frame
// to the UI process (id 210). The first sending call first runs, once per
// object, the kill script of the object's kill mode and pauses a second.
#pragma once

constexpr int UI_PROCESS_ID = 210;
constexpr int UI_MSG_UPGRADING_INFO = 0x360001;
constexpr int UI_MSG_PROGRESS = 0x360002;
constexpr int UI_MSG_DOWNLOAD_INFO = 0x360003;
constexpr int UI_MSG_DOWNLOAD_FAILED = 0x360004;
constexpr int UI_MSG_DOWNLOAD_SUCCESSFUL = 0x360005;

// The kill modes of SetKillMode; another value makes the kill step run no script.
constexpr int UI_KILL_MODE_NOFCGI = 1;     // /app/scripts/killapps_nofcgi.sh (the default)
constexpr int UI_KILL_MODE_NODCLIENT = 2;  // /app/scripts/killapps_nodclient.sh
constexpr int UI_KILL_MODE_NOAUTOP = 3;    // /app/scripts/killapps_noautop.sh

class CBasicUI {
public:
    CBasicUI();
    ~CBasicUI();
    CBasicUI(const CBasicUI &) = delete;
    CBasicUI &operator=(const CBasicUI &) = delete;

    int Init();
    void PrintVersion();
    int KillAppsOnce();
    int SetKillMode(int mode);
    int GetState();

    void ShowInfo(int unused1, int unused2);
    void ShowUpgradingFailedInfo(int unused);
    void ShowUpgradingExtInfo(int unused_count);
    void ShowUpgradingExtInfo();
    void ShowUpgradingFailedInfoWithID(int unused, int id);
    void ShowUpgradingFailedInfoWithID(int unused, int id, int value);
    void ShowUpgradingAutopFailedInfoWithID(int id);
    void ShowUpgradingAutop2FailedInfoWithID(int unused1, int unused2);
    int SetUpgradingProgressBar(int progress);
    int SetDownloadInfo();
    int ShowDownLoadFailed();
    int ShowDownLoadSuccessful();
    int SecurityIdle(int unused);
    void EditIPDisplay(int unused);
    int OpenUserSetting(int unused1, int unused2, int unused3);

private:
    // The kill step, then one frame to the UI process; the send's result is
    // not looked at (its failure is logged by the IPC library).
    void Send(int code, int param1, int param2);

    int m_nState = 0;
    int m_bAppsKilled = 0;
    int m_nKillMode = UI_KILL_MODE_NOFCGI;
};
