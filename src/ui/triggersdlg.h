#pragma once

// CTriggersDlg (dialog 136, "Triggers"): binds the session's rules to the
// resources of one host and chooses the host's notifications. Works on its
// own copy of the host; the caller's host receives the copy's triggers and
// notification switches only on OK (GetHost). Rules added, edited and
// deleted here change the session at once, whatever the dialog's outcome.
//
// The rules list's State column shows, for each ticked rule, the state of
// the running trigger (OK, Pending, Firing, Recovering) of the session's
// host of the same name, the record the edited copy came from; it is read
// again once a second while the dialog is open. A trigger that is not being
// evaluated (host disconnected, triggers inactive, ticked only here) shows
// no state.

#include "alerts/host.h"
#include "alerts/rule.h"
#include "ui/mydialog.h"

#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {

class CHistoryCombo;

class CTriggersDlg : public CMyDialog {
    Q_OBJECT
public:
    // host: the host editor's working copy (copied here; its instance lists
    // must be known). rules: the session's rule list. sessionHosts: the
    // session's hosts for Delete rule.
    CTriggersDlg(const CHost& host, CRuleList& rules, std::vector<CRuleHost> sessionHosts,
                 QWidget* parent = nullptr);

    // The dialog's host copy (after OK: the result).
    CHost& GetHost() { return m_host; }

    // The selected resource.
    ResourceType GetResourceType() const { return m_nResourceType; }
    int GetResourceIndex() const { return m_nResourceIndex; }

    // The commands of the dialog's buttons.
    void OnAdd();
    void OnEdit();
    void OnRemove();
    void OnOK();
    // Reads the State column again from the running triggers (the timer's
    // work, also callable at once).
    void RefreshStates();

    void done(int result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildTree();
    void OnSelectResource();
    void FillRules();
    void OnRuleChanged(QTreeWidgetItem* item);
    void UpdateButtons();
    // Session index of the single selected row, or -1.
    int SelectedRule() const;
    // The trigger list of the session host this dialog's copy stands for;
    // null when the session has no host of that name.
    const std::vector<CTrigger>* RunningTriggers() const;

    CHost m_host;
    CRuleList& m_rules;
    std::vector<CRuleHost> m_aSessionHosts;
    ResourceType m_nResourceType = RT_CPU;
    int m_nResourceIndex = 0;
    bool m_bFilling = false;

    QTreeWidget* m_pTree;
    QLabel* m_pRulesIcon;
    QLabel* m_pResource;
    QTreeWidget* m_pRules;
    QLabel* m_pHint;
    QPushButton* m_pAdd;
    QPushButton* m_pEdit;
    QPushButton* m_pRemove;
    QCheckBox* m_pAudio;
    QCheckBox* m_pVisual;
    QCheckBox* m_pEmail;
    // Webhook and "run a program" switches (settings page "Webhook").
    QCheckBox* m_pWebhook;
    QCheckBox* m_pProgram;
    CHistoryCombo* m_pEmailText;
};

} // namespace ui
