/*
 * Builds the chooser the tool uses outside tests: both callbacks open the blocking Qt dialogs with
 * the caller's parent, caption and start directory.
 */
#include "pathchooser.h"

#include <QFileDialog>

PathChooser PathChooser::dialogs()
{
    PathChooser chooser;
    chooser.openFileName = [](QWidget* parent, const QString& caption, const QString& startDir) {
        return QFileDialog::getOpenFileName(parent, caption, startDir);
    };
    chooser.existingDirectory = [](QWidget* parent, const QString& caption, const QString& startDir) {
        // ShowDirsOnly keeps files out of the directory dialog's listing.
        return QFileDialog::getExistingDirectory(parent, caption, startDir, QFileDialog::ShowDirsOnly);
    };
    return chooser;
}
