/*
 * Binds an editable combo box to a stored history list. Load reads the list and fills the items;
 * Save merges the current text into the list, writes the list back and refills the box. Fill
 * rebuilds the items from m_entries and puts the edit text back, because clear() would otherwise
 * wipe it.
 */
#include "ui/historycombo.h"

#include "persist/windowstate.h"

namespace ui {

CHistoryCombo::CHistoryCombo(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(20);
}

void CHistoryCombo::Load(const std::string& key, const std::string& listName, bool sorted)
{
    m_strKey = key;
    m_strListName = listName;
    m_bSorted = sorted;
    m_entries = ReadHistory(key, listName);
    Fill();
    setEditText({});
}

bool CHistoryCombo::Save()
{
    const QString text = currentText();
    AddHistoryEntry(m_entries, text.toStdString(), m_bSorted);
    const bool written = WriteHistory(m_strKey, m_strListName, m_entries);
    Fill();
    setEditText(text);
    return written;
}

void CHistoryCombo::Fill()
{
    const QString text = currentText();
    clear();
    for (const std::string& entry : m_entries)
        addItem(QString::fromStdString(entry));
    setEditText(text);
}

} // namespace ui
