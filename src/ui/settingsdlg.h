#pragma once

// CSettingsDlg (dialog 152, "Settings"): a tree of pages on the left, the
// selected page on the right below a coloured banner with the page's title
// and description. Each page copies the settings in memory (AppSettings())
// into its controls when it is built and back when it accepts; OK asks every
// page in order and stays on the first that refuses. Saving and applying the
// settings after OK is the caller's work.

#include "ui/mydialog.h"

#include <QFont>
#include <QString>
#include <QWidget>

#include <vector>

class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {

// One page of the frame.
class CSettingsPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Checks the fields and, when they are valid, copies them into the
    // settings in memory. False keeps the frame open on this page.
    virtual bool OnOK() = 0;
};

// The banner above the page area.
class CSettingsBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 54;
    explicit CSettingsBanner(QWidget* parent = nullptr);
    void SetTexts(const QString& title, const QString& description);
    QString GetTitle() const { return m_strTitle; }
    QString GetDescription() const { return m_strDescription; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    static QFont DescriptionFont();
    // Taller than kHeight only when the description needs it.
    void FitHeight();

    QString m_strTitle;
    QString m_strDescription;
};

class CSettingsDlg : public CMyDialog {
    Q_OBJECT
public:
    // Pages by position.
    enum Page {
        SP_GENERAL,
        SP_HOSTS,
        SP_LOGGING,
        SP_REPORT,
        SP_NOTIFICATION,
        SP_AUDIO,
        SP_VISUAL,
        SP_EMAIL,
        SP_WEBHOOK,
        SP_ADVANCED,
        SP_COUNT
    };

    explicit CSettingsDlg(QWidget* parent = nullptr);

    // Adds a page below `parentPage` (-1: a root page); returns its index.
    int AddPage(int parentPage, CSettingsPage* page, const QString& name,
                const QString& description);
    void SelectPage(int index);
    int GetCurrentPage() const { return m_nCurrent; }
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    QString GetPageTitle(int index) const;
    CSettingsBanner& Banner() { return *m_pBanner; }
    QTreeWidget& Tree() { return *m_pTree; }

    // OK: every page in order; closes with OK when all accepted.
    void OnOK();

private:
    struct PageEntry {
        QTreeWidgetItem* item = nullptr;
        int parent = -1;
        CSettingsPage* page = nullptr;
        QString name;
        QString description;
        QString title;
    };
    void OnTreeSelection();

    std::vector<PageEntry> m_pages;
    int m_nCurrent = -1;
    QTreeWidget* m_pTree = nullptr;
    CSettingsBanner* m_pBanner = nullptr;
    QStackedWidget* m_pStack = nullptr;
};

} // namespace ui
