#pragma once

#include <QStringList>

class QStandardItemModel;
class QTableView;

// What the window's tables have in common: how a reload sets the view up, the centred text
// cells, and finding a row by the sn in its first column.
namespace tablerows {

// Every editor table has its row's edit and delete buttons in these columns.
enum ButtonColumn { EditColumn = 5, DeleteColumn = 6 };

// Clears the model, gives it the headers and attaches it to the view: read-only cells, whole-row
// selection, columns sized to their contents, fixed row heights, centred header texts.
void prepare(QTableView* view, QStandardItemModel* model, const QStringList& headers, int minimumColumnWidth);

// Puts one centred text item per text into the row, from column 0 on.
void setCentredTexts(QStandardItemModel* model, int row, const QStringList& texts);

// Removes the first row whose column 0 reads as the sn; false when none does.
bool removeRowOfSn(QStandardItemModel* model, int sn);

}  // namespace tablerows
