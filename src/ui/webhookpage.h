#pragma once

// The "Notification - Webhook" page of the settings: the webhook's URL,
// template and limits, the "run a program" command line, and a button that
// sends a test notification through the values being edited.

#include "ui/settingsdlg.h"

struct AppSettingsData;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace ui {

class CWebhookPage final : public CSettingsPage {
public:
    // Control ids (tooltips, tests).
    enum {
        kIdUrl = 1460,
        kIdTemplate = 1461,
        kIdTemplateText = 1462,
        kIdCAFile = 1463,
        kIdTimeout = 1464,
        kIdRetryDelay = 1465,
        kIdTest = 1466,
        kIdTestResult = 1467,
        kIdProgram = 1468,
        kIdProgramTimeout = 1469,
    };

    explicit CWebhookPage(const AppSettingsData& s, QWidget* parent = nullptr);

    // Refuses a custom template that does not give JSON and a command line
    // whose quotes do not close.
    bool OnOK() override;

    // Sends the sample event once through the fields' values and shows the
    // outcome below the button.
    void OnTest();

private:
    void ShowTemplate();
    // The fields' values over the stored settings.
    AppSettingsData Edited() const;

    QLineEdit* m_pUrl;
    QComboBox* m_pTemplate;
    QPlainTextEdit* m_pTemplateText;
    QLineEdit* m_pCAFile;
    QSpinBox* m_pTimeout;
    QSpinBox* m_pRetryDelay;
    QPushButton* m_pTest;
    QLabel* m_pTestResult;
    QLineEdit* m_pProgram;
    QSpinBox* m_pProgramTimeout;
    QString m_strCustom; // the custom template while a ready one is shown
    int m_nShown = -1;   // the choice the text field shows
};

} // namespace ui
