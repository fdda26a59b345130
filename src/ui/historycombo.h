#pragma once

// The history combo: an editable combo box that remembers the texts entered
// into it under a settings key, in values named "<list name><index>" (index
// from 0, at most kMaxHistoryEntries), sorted or in entry order.

#include <QComboBox>

#include <string>
#include <vector>

namespace ui {

class CHistoryCombo : public QComboBox {
    Q_OBJECT
public:
    explicit CHistoryCombo(QWidget* parent = nullptr);

    // Reads the list into the box; the edit text stays empty.
    void Load(const std::string& key, const std::string& listName, bool sorted);
    // Adds the current text to the list (see AddHistoryEntry) and writes the
    // list back. False when the store could not be written.
    bool Save();

    std::vector<std::string> GetEntries() const { return m_entries; }

private:
    void Fill();

    std::string m_strKey;
    std::string m_strListName;
    bool m_bSorted = false;
    std::vector<std::string> m_entries;
};

} // namespace ui
