/*
 * Builds the activity log dialog and fills its sortable list from a snapshot of one host's log.
 * The constructor lays out the level combo, list and buttons, sizes the columns from the design
 * width and restores placement and the saved logging level. It then fills the list and sorts it by
 * time, newest first. Changing the level refills the list and reapplies the current sort. Both
 * save paths export the list's rows through the shared save helpers.
 */
#include "ui/activitylogdlg.h"

#include "engine/activitylog.h"
#include "persist/appsettings.h"
#include "ui/icons.h"
#include "ui/savelist.h"
#include "ui/sortlist.h"
#include "ui/strings.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace ui {

namespace {

// The dialog's design size; the column widths below are given in these units.
constexpr int kDesignWidth = 577;
constexpr int kDesignHeight = 459;

enum Column { COL_LEVEL, COL_THREAD, COL_TIME, COL_MESSAGE };

} // namespace

CActivityLogDlg::CActivityLogDlg(const std::string& hostName, const CActivityLog& log,
                                 QWidget* parent)
    : CMyDialog("Settings\\Activity Log", parent), m_log(log)
{
    auto* layout = new QVBoxLayout(this);
    auto* group = SetCtrlId(new QGroupBox(QStringLiteral("Events"), this), 1168);
    auto* groupLayout = new QVBoxLayout(group);
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(new QLabel(QStringLiteral("Level detail"), group));
    m_pLevel = SetCtrlId(new QComboBox(group), 1170);
    m_pLevel->addItems({QStringLiteral("Error"), QStringLiteral("Warn"), QStringLiteral("Info"),
                        QStringLiteral("Debug")});
    filterRow->addWidget(m_pLevel);
    filterRow->addStretch(1);
    groupLayout->addLayout(filterRow);
    m_pList = SetCtrlId(new CSortListCtrl(group), 1167);
    groupLayout->addWidget(m_pList, 1);
    layout->addWidget(group, 1);

    auto* buttons = new QHBoxLayout;
    m_pSave = SetCtrlId(new QPushButton(QStringLiteral("Save As..."), this), 1230);
    m_pSave->setAutoDefault(false);
    auto* close = SetCtrlId(new QPushButton(QStringLiteral("Close"), this), 1);
    close->setDefault(true);
    buttons->addWidget(m_pSave);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_pSave, &QPushButton::clicked, this, &CActivityLogDlg::OnSaveAs);

    resize(kDesignWidth, kDesignHeight);
    // If the window ends up wider or narrower than 577, every column width changes by the same
    // factor.
    const double scale = static_cast<double>(width()) / kDesignWidth;
    const auto scaled = [scale](int units) { return static_cast<int>(units * scale); };
    m_pList->SetColumns({{QStringLiteral("Level"), Qt::AlignLeft, true},
                         {QStringLiteral("Thread"), Qt::AlignLeft, true},
                         {QStringLiteral("Time"), Qt::AlignLeft, true},
                         {QStringLiteral("Message"), Qt::AlignLeft, false}},
                        {scaled(90), scaled(90), scaled(90), scaled(248)});
    m_pList->SetColumnShares({0, 0, 0, 100});
    m_pList->SetGridLines(AppSettings().Get().m_bGridLines != 0);
    ApplyTooltips();
    RestorePlacement();

    // The setting is clamped to 3, so a larger value selects Debug, the last combo item.
    m_pLevel->setCurrentIndex(
        static_cast<int>(std::min(AppSettings().Value(&AppSettingsData::m_nLoggingLevel), 3u)));
    Fill();
    setWindowTitle(QStringLiteral("Activity Log [%1]").arg(QString::fromStdString(hostName)));
    m_pList->SortBy(COL_TIME, Qt::DescendingOrder);

    // Fill clears the model, so Resort is needed to put the rows back in the chosen order.
    connect(m_pLevel, &QComboBox::activated, this, [this] {
        Fill();
        m_pList->Model().Resort();
    });
}

CActivityLogDlg::~CActivityLogDlg()
{
    // Saving placement here is what lets RestorePlacement in the constructor find it next time.
    SavePlacement();
}

void CActivityLogDlg::Fill()
{
    // Repaints stay off while the model is cleared and refilled, and are turned back on at the
    // end.
    m_pList->setUpdatesEnabled(false);
    CSortListModel& model = m_pList->Model();
    model.Clear();
    const int highest = m_pLevel->currentIndex();
    const std::uint32_t start = m_log.GetStartTick();
    // One snapshot: its count and its entries belong together.
    const std::vector<CLogEntry> entries = m_log.GetEntries();
    // count builds the time column's sort keys: entry i gets count - i. With 3 entries the keys
    // are 3, 2 and 1, so the descending sort keeps log order rather than the formatted time text.
    const auto count = static_cast<std::int64_t>(entries.size());
    std::vector<const CLogEntry*> shown;
    shown.reserve(entries.size());
    std::vector<std::int64_t> positions;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The combo index is the highest level shown: 0 keeps only level 0, and 3 keeps levels 0
        // to 3.
        if (static_cast<int>(entries[i].m_nLevel) <= highest) {
            shown.push_back(&entries[i]);
            positions.push_back(static_cast<std::int64_t>(i));
        }
    }
    model.SetRowCount(static_cast<int>(shown.size()));
    for (std::size_t row = 0; row < shown.size(); ++row) {
        const CLogEntry& entry = *shown[row];
        const int r = static_cast<int>(row);
        model.SetIcon(r, LevelIcon(static_cast<int>(entry.m_nLevel)));
        // Level and thread cells carry their numeric value as the sort key, so sorting follows the
        // number rather than the text.
        model.SetCell(r, COL_LEVEL, QString::fromUtf8(CActivityLog::GetLevelText(entry.m_nLevel)),
                      static_cast<std::int64_t>(entry.m_nLevel));
        model.SetCell(r, COL_THREAD,
                      QString::fromStdString(CActivityLog::GetThreadText(entry.m_nThreadId)),
                      static_cast<std::int64_t>(entry.m_nThreadId));
        // Newer entries have larger keys.
        model.SetCell(r, COL_TIME,
                      QString::fromStdString(CActivityLog::FormatTimeText(entry.m_nTick, start)),
                      count - positions[row]);
        model.SetCell(r, COL_MESSAGE, QString::fromStdString(entry.m_strText));
    }
    m_pList->setUpdatesEnabled(true);
}

void CActivityLogDlg::OnSaveAs()
{
    // OnSaveAs and SaveTo export through the same list call; only how the file is chosen differs.
    SaveListAs([this](const QString& path) { return m_pList->Export(path); });
}

void CActivityLogDlg::SaveTo(const std::string& path)
{
    SaveListTo(path, [this](const QString& to) { return m_pList->Export(to); });
}

} // namespace ui
