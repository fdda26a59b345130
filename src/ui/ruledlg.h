#pragma once

// CRuleDlg (dialog 149, "Add Rule" / "Edit Rule"): the rule editor for one
// resource type. Counter, direction, threshold with its unit and duration
// with its unit; every combo item carries its code as item data, and the
// code, not the position, is what is stored. In add mode OK refuses a rule
// whose condition the session already has.
//
// Under them the optional clear condition ("Clear when", ctrl 1300): a clear
// threshold in the rule's unit and its own duration. Unticked, the rule has
// none (and sends no recovery notification); the fields are kept disabled and
// not read, so a rule edited without ticking it keeps no clear condition.

#include "alerts/rule.h"
#include "ui/mydialog.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;

namespace ui {

class CRuleDlg : public CMyDialog {
    Q_OBJECT
public:
    // Add mode: a new rule of `resourceType`; `rules` is the session's list
    // for the add-twice test.
    CRuleDlg(ResourceType resourceType, const CRuleList& rules, QWidget* parent = nullptr);
    // Edit mode on a copy of `rule`; its identifier is kept.
    CRuleDlg(ResourceType resourceType, const CRuleList& rules, const CRule& rule,
             QWidget* parent = nullptr);

    // The rule as entered (valid after OK).
    const CRule& GetRule() const { return m_rule; }

    // Reads and checks the fields, sets the rule, runs the add-twice test in
    // add mode and accepts the dialog when all pass.
    void OnOK();

private:
    void Build();
    void BuildClear(QGridLayout* grid, QWidget* group);
    void FillUnits();
    // The rule as it will read, clear condition included; empty while a
    // firing field holds no integer.
    QString PreviewText() const;
    // Follows the direction and unit into the clear row's words and enables
    // its fields with the check box.
    void UpdateClear();
    // Reads the clear fields into `rule` when the box is ticked; false after
    // a message (focus on the field) for a value that is not an integer or
    // lies beyond the firing threshold.
    bool ReadClear(CRule& rule);
    // The integer in `edit`; after the integer message (focus on the field)
    // nothing when the text is not one.
    bool ReadInteger(QLineEdit* edit, std::int32_t& value);

    const ResourceType m_nResourceType;
    const bool m_bEdit;
    const CRuleList& m_rules;
    CRule m_rule;

    QComboBox* m_pCounter = nullptr;
    QComboBox* m_pDirection = nullptr;
    QLineEdit* m_pValue = nullptr;
    QComboBox* m_pUnit = nullptr;
    QLineEdit* m_pDuration = nullptr;
    QComboBox* m_pDurationUnit = nullptr;
    QCheckBox* m_pClear = nullptr;
    QLabel* m_pClearSide = nullptr;
    QLineEdit* m_pClearValue = nullptr;
    QLabel* m_pClearUnit = nullptr;
    QLabel* m_pClearFor = nullptr;
    QLineEdit* m_pClearDuration = nullptr;
    QComboBox* m_pClearDurationUnit = nullptr;
};

// Selects the entry whose item data is `code`; false (selection unchanged)
// when no entry carries it.
bool SelectByData(QComboBox* combo, int code);

} // namespace ui
