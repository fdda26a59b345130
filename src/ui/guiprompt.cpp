/*
 * Puts the program's prompts on screen with the toolkit. ShowMessageBox turns a set of platform
 * message-box flags into a QMessageBox and maps the pressed button back to a platform answer.
 * CGuiPrompt's Ask and ChooseFile wrap that box and a QFileDialog in CallOnGuiThread, so any
 * thread can call them. Each result starts as a fallback value and is overwritten only if the
 * lambda actually runs on the user-interface thread.
 */
#include "ui/guiprompt.h"

#include "ui/guithread.h"
#include "ui/messageicons.h"
#include "ui/strings.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStyle>

namespace ui {

int ShowMessageBox(QWidget* parent, const std::string& text, unsigned flags)
{
    using platform::MB_BUTTONMASK;
    using platform::MB_ICONMASK;
    QMessageBox box(parent);
    box.setWindowTitle(Str(IDS_APP_TITLE));
    box.setText(QString::fromStdString(text));
    // Only the icon bits of flags choose the icon; any value not listed shows no icon.
    switch (flags & MB_ICONMASK) {
    case platform::MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case platform::MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case platform::MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case platform::MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        break;
    }
    // Drawn from SVG at the screen's resolution where the toolkit can.
    const QPixmap icon = MessageIconPixmap(
        flags & MB_ICONMASK, box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box),
        box.devicePixelRatioF());
    // A null pixmap means no drawn icon is available, so the standard icon chosen above stays.
    if (!icon.isNull())
        box.setIconPixmap(icon);
    // The button bits choose the set, and the escape button is always the declining one, so Esc
    // gives Cancel or No. Any other value, MB_OK included, gets a single OK button.
    switch (flags & MB_BUTTONMASK) {
    case platform::MB_OKCANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case platform::MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        break;
    case platform::MB_YESNOCANCEL:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    // exec blocks in a modal loop until a button is pressed; any unexpected result falls back to
    // the answer SafeDefaultAnswer picks for these flags.
    switch (box.exec()) {
    case QMessageBox::Yes:
        return platform::IDYES;
    case QMessageBox::No:
        return platform::IDNO;
    case QMessageBox::Cancel:
        return platform::IDCANCEL;
    case QMessageBox::Ok:
        return platform::IDOK;
    default:
        return platform::SafeDefaultAnswer(flags);
    }
}

int CGuiPrompt::Ask(const std::string& text, unsigned flags)
{
    // Preset so that a caller whose call the closed gate refuses still gets the default answer.
    int answer = platform::SafeDefaultAnswer(flags);
    CallOnGuiThread([&] { answer = ShowMessageBox(QApplication::activeWindow(), text, flags); });
    return answer;
}

std::optional<std::string> CGuiPrompt::ChooseFile(const platform::FileDialog& dialog)
{
    // Stays empty when the gate refuses the call, the user cancels, or nothing is selected.
    std::optional<std::string> chosen;
    CallOnGuiThread([&] {
        QFileDialog box(QApplication::activeWindow(), QString::fromStdString(dialog.title),
                        QString::fromStdString(dialog.initialPath),
                        QString::fromStdString(dialog.filter));
        box.setAcceptMode(dialog.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // Open mode accepts only a file that exists; save mode accepts any name.
        box.setFileMode(dialog.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        // The callers ask about replacing and read-only files themselves.
        box.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!dialog.defaultExt.empty())
            box.setDefaultSuffix(QString::fromStdString(dialog.defaultExt));
        // When the dialog's start directory is not a directory, it falls back to the folder part
        // of initialPath; for example, "/data/x.tvf" gives "/data".
        if (!dialog.initialPath.empty() && !QFileInfo(box.directory().path()).isDir())
            box.setDirectory(QFileInfo(QString::fromStdString(dialog.initialPath)).path());
        if (box.exec() == QDialog::Accepted && !box.selectedFiles().isEmpty())
            chosen = box.selectedFiles().front().toStdString();
    });
    return chosen;
}

} // namespace ui
