/*
 * Builds the settings page for webhook and run-program notifications from a settings snapshot. It
 * shows the chosen template's text, editable only for the custom choice, and keeps the custom text
 * across template switches. Edited builds a full settings record from the stored settings with
 * this page's fields overwritten. OnOK checks it before writing, and OnTest sends with it, so a
 * test uses unsaved edits.
 */
#include "ui/webhookpage.h"

#include "alerts/notifytest.h"
#include "alerts/webhook.h"
#include "app/notifysettings.h"
#include "persist/appsettings.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "ui/mydialog.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

namespace ui {

namespace {

// Converts UTF-8 with an explicit length, so the view need not be terminated.
QString Q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A spin box editing the number `field` of `s` within the number's range
// (persist/appsettings.h); a larger stored value shows as the highest.
QSpinBox* Spin(QWidget* parent, int id, const AppSettingsData& s, NumberSetting field,
               const char* unit)
{
    // A field with no range gets 0 to INT_MAX. If the range's high end is 60000, a stored 90000
    // shows as 60000, and saving then writes 60000.
    const SettingRange range = SettingRangeOf(field).value_or(SettingRange{0, INT_MAX});
    const int max = static_cast<int>(range.high);
    auto* spin = SetCtrlId(new QSpinBox(parent), id);
    spin->setRange(static_cast<int>(range.low), max);
    spin->setValue(
        static_cast<int>(std::min<std::uint32_t>(s.*field, static_cast<std::uint32_t>(max))));
    spin->setSuffix(QString::fromLatin1(unit));
    return spin;
}

} // namespace

CWebhookPage::CWebhookPage(const AppSettingsData& s, QWidget* parent) : CSettingsPage(parent)
{
    auto* layout = new QVBoxLayout(this);

    auto* webhook = new QGroupBox(QStringLiteral("Webhook (HTTP POST of JSON)"), this);
    auto* grid = new QGridLayout(webhook);
    m_pUrl = SetCtrlId(new QLineEdit(Q(s.m_strWebhookUrl), webhook), kIdUrl);
    // The URL carries the receiver's secret token: shown only while edited.
    m_pUrl->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    m_pUrl->setPlaceholderText(QStringLiteral("https://hooks.example.com/..."));
    m_pTemplate = SetCtrlId(new QComboBox(webhook), kIdTemplate);
    // Choices are added in template order, so a combo index equals the template number.
    for (std::uint32_t choice = 0; choice < WT_COUNT; ++choice)
        m_pTemplate->addItem(Q(WebhookTemplateName(choice)));
    m_pTemplateText = SetCtrlId(new QPlainTextEdit(webhook), kIdTemplateText);
    m_strCustom = Q(s.m_strWebhookCustomTemplate);
    m_pCAFile = SetCtrlId(new QLineEdit(Q(s.m_strWebhookCAFile), webhook), kIdCAFile);
    m_pCAFile->setPlaceholderText(QStringLiteral("System certificates"));
    m_pTimeout = Spin(webhook, kIdTimeout, s, &AppSettingsData::m_nWebhookTimeout, " ms");
    m_pRetryDelay = Spin(webhook, kIdRetryDelay, s, &AppSettingsData::m_nWebhookRetryDelay, " ms");
    m_pTest =
        SetCtrlId(new QPushButton(QStringLiteral("Send test notification"), webhook), kIdTest);
    m_pTest->setAutoDefault(false);
    m_pTestResult = SetCtrlId(new QLabel(webhook), kIdTestResult);
    m_pTestResult->setWordWrap(true);
    m_pTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);

    int row = 0;
    grid->addWidget(new QLabel(QStringLiteral("URL"), webhook), row, 0);
    grid->addWidget(m_pUrl, row++, 1, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("Template"), webhook), row, 0);
    grid->addWidget(m_pTemplate, row++, 1, 1, 3);
    grid->addWidget(m_pTemplateText, row++, 0, 1, 4);
    grid->addWidget(new QLabel(QStringLiteral("CA file"), webhook), row, 0);
    grid->addWidget(m_pCAFile, row++, 1, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("Time-out"), webhook), row, 0);
    grid->addWidget(m_pTimeout, row, 1);
    grid->addWidget(new QLabel(QStringLiteral("First retry after"), webhook), row, 2);
    grid->addWidget(m_pRetryDelay, row++, 3);
    grid->addWidget(m_pTest, row, 0, 1, 2);
    grid->addWidget(m_pTestResult, row++, 2, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    layout->addWidget(webhook, 1);

    auto* program = new QGroupBox(QStringLiteral("Run a program"), this);
    auto* programGrid = new QGridLayout(program);
    m_pProgram = SetCtrlId(new QLineEdit(Q(s.m_strProgramCommand), program), kIdProgram);
    m_pProgram->setPlaceholderText(QStringLiteral("/usr/local/bin/on-alert #HOSTNAME# #STATE#"));
    m_pProgramTimeout =
        Spin(program, kIdProgramTimeout, s, &AppSettingsData::m_nProgramTimeout, " s");
    programGrid->addWidget(new QLabel(QStringLiteral("Command line"), program), 0, 0);
    programGrid->addWidget(m_pProgram, 0, 1, 1, 3);
    programGrid->addWidget(new QLabel(QStringLiteral("Stop it after"), program), 1, 0);
    programGrid->addWidget(m_pProgramTimeout, 1, 1);
    programGrid->setColumnStretch(3, 1);
    layout->addWidget(program);

    // A stored template number out of range shows the generic template. ShowTemplate runs once
    // here, before the signal is connected.
    m_pTemplate->setCurrentIndex(
        static_cast<int>(s.m_nWebhookTemplate < WT_COUNT ? s.m_nWebhookTemplate : WT_GENERIC));
    ShowTemplate();
    connect(m_pTemplate, &QComboBox::currentIndexChanged, this, [this] { ShowTemplate(); });
    connect(m_pTest, &QPushButton::clicked, this, &CWebhookPage::OnTest);
}

// m_nShown is the template last shown; if that was the custom one, its edited text is saved before
// the editor is replaced. An empty custom text starts as a copy of the generic template. Built-in
// templates are shown read-only.
void CWebhookPage::ShowTemplate()
{
    if (m_nShown == WT_CUSTOM)
        m_strCustom = m_pTemplateText->toPlainText();
    m_nShown = m_pTemplate->currentIndex();
    const bool custom = m_nShown == WT_CUSTOM;
    if (custom && m_strCustom.isEmpty())
        m_strCustom = Q(WebhookTemplateText(WT_GENERIC));
    m_pTemplateText->setPlainText(
        custom ? m_strCustom : Q(WebhookTemplateText(static_cast<std::uint32_t>(m_nShown))));
    m_pTemplateText->setReadOnly(!custom);
}

AppSettingsData CWebhookPage::Edited() const
{
    // Starts from the stored settings, so fields not on this page keep their stored values.
    AppSettingsData s = AppSettings().Get();
    // Only the URL is trimmed; the CA file and the command line are kept as typed.
    s.m_strWebhookUrl = m_pUrl->text().trimmed().toStdString();
    // currentIndex is -1 for an empty combo; that case becomes template 0.
    s.m_nWebhookTemplate = static_cast<std::uint32_t>(std::max(m_pTemplate->currentIndex(), 0));
    s.m_strWebhookCustomTemplate =
        (m_nShown == WT_CUSTOM ? m_pTemplateText->toPlainText() : m_strCustom).toStdString();
    s.m_strWebhookCAFile = m_pCAFile->text().toStdString();
    s.m_nWebhookTimeout = static_cast<std::uint32_t>(m_pTimeout->value());
    s.m_nWebhookRetryDelay = static_cast<std::uint32_t>(m_pRetryDelay->value());
    s.m_strProgramCommand = m_pProgram->text().toStdString();
    s.m_nProgramTimeout = static_cast<std::uint32_t>(m_pProgramTimeout->value());
    return s;
}

// Returns false and focuses the offending field, keeping the page open, when the custom template
// applied to a sample event does not parse as JSON, or when the command line cannot be split. Only
// when both checks pass are the settings written.
bool CWebhookPage::OnOK()
{
    const AppSettingsData s = Edited();
    if (s.m_nWebhookTemplate == WT_CUSTOM) {
        const std::string body =
            WebhookBody(s.m_strWebhookCustomTemplate, SampleNotificationEvent());
        QJsonParseError error;
        QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
        if (error.error != QJsonParseError::NoError) {
            platform::Prompt().Ask("The custom webhook template does not give JSON: " +
                                       error.errorString().toStdString() + " at character " +
                                       std::to_string(error.offset) + ".",
                                   platform::MB_OK | platform::MB_ICONWARNING);
            m_pTemplateText->setFocus();
            return false;
        }
    }
    std::vector<std::string> words;
    if (!platform::SplitCommandLine(s.m_strProgramCommand, words)) {
        platform::Prompt().Ask("The program's command line has a quote that does not close.",
                               platform::MB_OK | platform::MB_ICONWARNING);
        m_pProgram->setFocus();
        return false;
    }
    AppSettings().Set(s);
    return true;
}

void CWebhookPage::OnTest()
{
    m_pTestResult->setText(QStringLiteral("Sending..."));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The call returns only with its result, so the wait cursor covers the whole send.
    const NotifyTestResult result = SendTestWebhook(NotifySettingsFrom(Edited()));
    QApplication::restoreOverrideCursor();
    m_pTestResult->setText(Q(result.strText));
}

} // namespace ui
