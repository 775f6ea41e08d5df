#pragma once

#include <QString>

#include <functional>

class QWidget;

// Where the browse buttons get a path from. The real one opens the blocking file dialogs; tests
// put their own answers in its place. Each returns the empty text when the user cancels.
struct PathChooser
{
    using Ask = std::function<QString(QWidget* parent, const QString& caption, const QString& startDir)>;
    Ask openFileName;
    Ask existingDirectory;

    static PathChooser dialogs();
};
