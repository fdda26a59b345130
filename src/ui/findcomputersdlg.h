#pragma once

// CFindComputersDlg (dialog 171, "Find Computers"): what the network scanner
// has found, rebuilt every second (and once at opening): one row per
// computer (name, domain or workgroup, Windows text, description) and one
// "Searching..." row for a domain whose computers are not listed yet, with
// the numbers of domains and computers below. Every refresh starts the
// scanner; closing the window stops it unless ScanNetworkHosts keeps it
// running. "Add To Host List..." (context menu 172, or a double-click) asks
// the owner to add the selected computer; a "Searching..." row gives 57422.
// The selection survives the refresh (by computer and domain). A row's item
// data is its position in the rebuilt list; whether it is a "Searching..."
// row is kept beside it, so no count of computers can make a row ambiguous.

#include "ui/mydialog.h"

#include <QTimer>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QMenu;

namespace discovery {
class CNetworkScanner;
}

namespace ui {

class CSortListCtrl;

class CFindComputersDlg : public CMyDialog {
    Q_OBJECT
public:
    explicit CFindComputersDlg(discovery::CNetworkScanner& scanner, QWidget* parent = nullptr);
    ~CFindComputersDlg() override;

    // One tick of the refresh timer.
    void Refresh();
    // "Add To Host List..." on the selection.
    void OnAddToHostList();
    // The context menu as it would open now (caller owns it).
    QMenu* CreateContextMenu();

    CSortListCtrl& List() { return *m_pList; }
    QString DomainCountText() const;
    QString ComputerCountText() const;

signals:
    // The user chose to add this computer to the host list.
    void AddHostRequested(const QString& computerName);

protected:
    void done(int result) override;

private:
    struct Row {
        std::string name; // empty for a "Searching..." row
        std::string domain;
    };

    discovery::CNetworkScanner& m_scanner;
    CSortListCtrl* m_pList = nullptr;
    QLabel* m_pDomains = nullptr;
    QLabel* m_pComputers = nullptr;
    QTimer m_timer;
    std::vector<Row> m_rows; // by row key (position)
};

} // namespace ui
