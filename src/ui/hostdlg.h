#pragma once

// CAddHostDlg (dialog 135, "Add Host" / "Edit Host"): the host's name or
// address, where its counters come from, an optional administrator login
// (SNMPv3 credentials here) and how its triggers and notifications are set:
// not at all, by hand, or copied from another host of the session. Works on
// a host copy owned by the caller; on OK the copy holds the result.
//
// "Keep the password in the system keyring" (off by default, disabled with
// the reason as its tooltip when no Secret Service answers): on OK the
// password is stored in the keyring under the host's reference (a new one
// for a host that has none) and the session file then keeps only the
// reference. For a host that has one, an empty password field keeps the
// password already in the keyring. Turning the box off puts the password
// back into the session file; the keyring's copy is left alone (a saved
// session may still refer to it).

#include "ui/mydialog.h"

#include <string>
#include <vector>

class CHost;
class CRuleList;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace ui {

class CHistoryCombo;

class CAddHostDlg : public CMyDialog {
    Q_OBJECT
public:
    enum TriggerMode { TM_DISABLED = 0, TM_CUSTOM = 1, TM_COPY = 2 };
    enum class Verification { Cancelled, Failed, Verified };

    // hosts: the session's hosts in order (copy sources, duplicate check).
    // rules: the session's rule list, which the Triggers dialog edits;
    // without one "Triggers..." stays disabled.
    CAddHostDlg(CHost& host, bool edit, std::vector<CHost*> hosts, QWidget* parent = nullptr,
                CRuleList* rules = nullptr);

    // OK: the checks, the optional verification, the trigger copy and the
    // remembered choices; accepts the dialog when all pass.
    void OnOK();
    // The field check: false (after its message) when the dialog must stay.
    bool CheckFields();
    // Runs the host copy's collector in verify mode under the progress window.
    Verification Verify();

    // "Triggers...": the field check, the verification, then the Triggers
    // dialog on a copy of the host copy, which takes the result on its OK.
    void OnTriggers();

    int GetTriggerMode() const;

private:
    void SetupHostFromFields();
    // Stores the entered password under the host's reference when the box
    // is on; false (after the message) when the keyring refused it.
    bool StoreInKeyring();
    void UpdateLoginFields();
    void UpdateTriggerControls();

    CHost& m_host;
    const bool m_bEdit;
    std::vector<CHost*> m_aHosts;
    CRuleList* m_pRules;

    CHistoryCombo* m_pHostName;
    QComboBox* m_pSource;
    QSpinBox* m_pExporterPort;
    QCheckBox* m_pExporterTls;
    QCheckBox* m_pVerify;
    QCheckBox* m_pLogin;
    QLabel* m_pUserLabel;
    QLineEdit* m_pUserName;
    QLabel* m_pPasswordLabel;
    QLineEdit* m_pPassword;
    QLabel* m_pPasswordNote;
    QCheckBox* m_pKeyring;
    // The host's keyring reference when the dialog opened (empty: none).
    std::string m_strKeyringRef;
    bool m_bKeyringAvailable = false;
    QButtonGroup* m_pModes;
    QRadioButton* m_pDisabled;
    QRadioButton* m_pCustom;
    QRadioButton* m_pCopy;
    QComboBox* m_pCopySource;
    QPushButton* m_pTriggers;
    // Host down (alerts/hostdown.h): the switch and the parent host,
    // "(none)" first, then the session's other hosts.
    QCheckBox* m_pHostDown;
    QComboBox* m_pParent;
};

} // namespace ui
