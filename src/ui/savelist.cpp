/*
 * Lets a log window save the entries its list shows: SaveListAs asks for a .txt path through the
 * platform prompt, and SaveListTo refuses a read-only file, asks before replacing an existing one,
 * then hands the path to the caller's exporter and reports when it returns false.
 */
#include "ui/savelist.h"

#include "platform/prompt.h"
#include "ui/strings.h"

#include <QFileInfo>

namespace ui {

void SaveListAs(const ListExporter& exportTo)
{
    platform::FileDialog dialog;
    dialog.save = true;
    dialog.title = "Save Displayed List Entries";
    dialog.filter = "Text Files (*.txt)";
    dialog.defaultExt = "txt";
    // A cancelled file dialog gives no path, so nothing is written.
    if (const auto path = platform::Prompt().ChooseFile(dialog))
        SaveListTo(*path, exportTo);
}

void SaveListTo(const std::string& path, const ListExporter& exportTo)
{
    platform::IPrompt& prompt = platform::Prompt();
    const QFileInfo info(QString::fromStdString(path));
    if (info.exists()) {
        if (!info.isWritable() || !info.permissions().testFlag(QFileDevice::WriteOwner)) {
            prompt.Ask(StrArg(57352, path).toStdString(), platform::MB_OK | platform::MB_ICONERROR);
            return;
        }
        if (prompt.Ask(StrArg(57353, path).toStdString(),
                       platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES)
            return;
    }
    if (!exportTo(QString::fromStdString(path)))
        prompt.Ask(Str(IDS_SAVE_FAILED).toStdString(), platform::MB_OK | platform::MB_ICONERROR);
}

} // namespace ui
