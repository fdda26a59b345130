/*
 * Shows the network scanner's domains and computers in a sortable list that a one-second timer
 * rebuilds from the scanner's snapshot. m_rows mirrors the rebuilt list in insertion order, and
 * each model row's item data is its index there, so after the model resorts, a visible row still
 * leads to the right name and domain. Refresh keeps the selection across the rebuild by name and
 * domain. Both the context menu and a double-click go to OnAddToHostList, which emits
 * AddHostRequested for a single selected computer row.
 */
#include "ui/findcomputersdlg.h"

#include "persist/appsettings.h"
#include "persist/windowstate.h"
#include "platform/discovery/networkscanner.h"
#include "platform/prompt.h"
#include "ui/sortlist.h"
#include "ui/strings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>
#include <utility>

namespace ui {

namespace {

// Column widths below are given for this width and scaled by the actual width over it.
constexpr int kDesignWidth = 600;
constexpr int kDesignHeight = 380;
constexpr int kRefreshMs = 1000;

// Cell column order; it must match the order of the headers passed to SetColumns.
enum Column { COL_COMPUTER, COL_DOMAIN, COL_WINDOWS, COL_DESCRIPTION };

QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

CFindComputersDlg::CFindComputersDlg(discovery::CNetworkScanner& scanner, QWidget* parent)
    : CMyDialog(kKeyFindComputers, parent), m_scanner(scanner)
{
    setWindowTitle(QStringLiteral("Find Computers"));
    auto* layout = new QVBoxLayout(this);
    m_pList = SetCtrlId(new CSortListCtrl(this), 1187);
    layout->addWidget(m_pList, 1);

    auto* bottom = new QHBoxLayout;
    auto* counts = new QGridLayout;
    counts->addWidget(new QLabel(QStringLiteral("Domains/Workgroups:"), this), 0, 0);
    m_pDomains = SetCtrlId(new QLabel(QStringLiteral("0"), this), 1188);
    counts->addWidget(m_pDomains, 0, 1);
    counts->addWidget(new QLabel(QStringLiteral("Computers:"), this), 1, 0);
    m_pComputers = SetCtrlId(new QLabel(QStringLiteral("0"), this), 1189);
    counts->addWidget(m_pComputers, 1, 1);
    bottom->addLayout(counts);
    bottom->addStretch(1);
    auto* close = SetCtrlId(new QPushButton(QStringLiteral("Close"), this), 2);
    close->setDefault(true);
    bottom->addWidget(close, 0, Qt::AlignBottom);
    layout->addLayout(bottom);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    resize(kDesignWidth, kDesignHeight);
    const double scale = static_cast<double>(width()) / kDesignWidth;
    const auto scaled = [scale](int units) { return static_cast<int>(units * scale); };
    m_pList->SetColumns({{QStringLiteral("Computer"), Qt::AlignLeft, false},
                         {QStringLiteral("Domain/Workgroup"), Qt::AlignLeft, false},
                         {QStringLiteral("Windows"), Qt::AlignLeft, false},
                         {QStringLiteral("Description"), Qt::AlignLeft, false}},
                        {scaled(120), scaled(125), scaled(165), scaled(166)});
    m_pList->SetColumnShares({25, 25, 20, 30});
    m_pList->SetEmptyText(Str(IDS_FINDING_COMPUTERS));
    m_pList->SetGridLines(AppSettings().Get().m_bGridLines != 0);
    m_pList->setContextMenuPolicy(Qt::CustomContextMenu);
    // A new menu for each request, deleted once exec returns, so its enabled state reflects the
    // selection at that moment.
    connect(m_pList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = CreateContextMenu();
        menu->exec(m_pList->viewport()->mapToGlobal(at));
        delete menu;
    });
    connect(m_pList, &QAbstractItemView::doubleClicked, this, [this] { OnAddToHostList(); });
    ApplyTooltips();
    RestorePlacement();

    // Refresh also starts the scanner, so each tick keeps it running while the dialog is open.
    connect(&m_timer, &QTimer::timeout, this, &CFindComputersDlg::Refresh);
    m_timer.start(kRefreshMs);
    Refresh();
}

CFindComputersDlg::~CFindComputersDlg()
{
    SavePlacement();
}

void CFindComputersDlg::done(int result)
{
    // The timer stops first so that no later tick restarts the scanner after Stop.
    m_timer.stop();
    if (AppSettings().Get().m_bScanNetworkHosts == 0)
        m_scanner.Stop();
    CMyDialog::done(result);
}

void CFindComputersDlg::Refresh()
{
    m_scanner.Start();
    const std::vector<discovery::DomainView> domains = m_scanner.Snapshot();

    // The selection is read as name and domain before the model is cleared; a selected
    // "Searching..." row is kept as an empty name with its domain and is selected again while that
    // domain still lists no computers.
    std::set<std::pair<std::string, std::string>> selected;
    for (const int row : m_pList->GetSelectedRows()) {
        const auto position = static_cast<std::size_t>(m_pList->Model().GetItemData(row));
        if (position < m_rows.size())
            selected.insert({m_rows[position].name, m_rows[position].domain});
    }

    m_rows.clear();
    std::vector<int> reselect;
    int computers = 0;
    CSortListModel& model = m_pList->Model();
    // Updates stay off while the model is emptied and refilled, so the list does not flicker every
    // second.
    m_pList->setUpdatesEnabled(false);
    model.Clear();
    for (const discovery::DomainView& domain : domains) {
        // A domain without computers gets one placeholder row; the row count grows before its
        // cells are set.
        const std::size_t count = domain.computers.empty() ? 1 : domain.computers.size();
        model.SetRowCount(static_cast<int>(m_rows.size() + count));
        if (domain.computers.empty()) {
            const int row = static_cast<int>(m_rows.size());
            model.SetCell(row, COL_COMPUTER, QStringLiteral("Searching..."));
            model.SetCell(row, COL_DOMAIN, Text(domain.name));
            model.SetCell(row, COL_WINDOWS, QString());
            model.SetCell(row, COL_DESCRIPTION, QString());
            // Item data is the row's position in m_rows at insertion, before any sort.
            model.SetItemData(row, row);
            m_rows.push_back({{}, domain.name});
        }
        for (const discovery::ComputerInfo& computer : domain.computers) {
            const int row = static_cast<int>(m_rows.size());
            model.SetCell(row, COL_COMPUTER, Text(computer.name));
            model.SetCell(row, COL_DOMAIN, Text(domain.name));
            model.SetCell(row, COL_WINDOWS, Text(computer.windowsText));
            model.SetCell(row, COL_DESCRIPTION, Text(computer.description));
            model.SetItemData(row, row);
            m_rows.push_back({computer.name, domain.name});
            ++computers;
        }
    }
    m_pDomains->setText(QString::number(static_cast<int>(domains.size())));
    m_pComputers->setText(QString::number(computers));
    // The sort reorders model rows; their item data still points into m_rows.
    model.Resort();
    for (int row = 0; row < model.rowCount(); ++row) {
        const auto position = static_cast<std::size_t>(model.GetItemData(row));
        // Rows whose name and domain were selected before the rebuild are selected again.
        if (selected.count({m_rows[position].name, m_rows[position].domain}) != 0)
            reselect.push_back(row);
    }
    if (!reselect.empty())
        m_pList->SelectRows(reselect);
    m_pList->setUpdatesEnabled(true);
}

QMenu* CFindComputersDlg::CreateContextMenu()
{
    auto* menu = new QMenu(this);
    QAction* add = menu->addAction(QStringLiteral("Add To Host List..."));
    // Enabled only for exactly one selected row; OnAddToHostList checks again because a
    // double-click does not pass through the menu.
    add->setEnabled(m_pList->GetSelectedRows().size() == 1);
    connect(add, &QAction::triggered, this, &CFindComputersDlg::OnAddToHostList);
    return menu;
}

void CFindComputersDlg::OnAddToHostList()
{
    const std::vector<int> rows = m_pList->GetSelectedRows();
    if (rows.size() != 1)
        return;
    const auto position = static_cast<std::size_t>(m_pList->Model().GetItemData(rows.front()));
    if (position >= m_rows.size())
        return;
    // An empty name marks a "Searching..." row, which has no computer to add.
    if (m_rows[position].name.empty()) {
        platform::Prompt().Ask(LoadString(IDS_DOMAIN_SEARCHING),
                               platform::MB_OK | platform::MB_ICONERROR);
        return;
    }
    emit AddHostRequested(Text(m_rows[position].name));
}

QString CFindComputersDlg::DomainCountText() const
{
    return m_pDomains->text();
}

QString CFindComputersDlg::ComputerCountText() const
{
    return m_pComputers->text();
}

} // namespace ui
